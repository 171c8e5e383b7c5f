// A small stand-in for the service's temporary-file server on 127.0.0.1, for
// the client's tests: it records every request and answers with a fixed
// Return code, and ServicePort points the client's sessions at it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "shared/vdtp.h"
#include "tests/shared/client_test_support.h"
#include "upload/vu_client.h"

namespace vu_test {

struct SeenRequest {
  std::string command;
  std::string body;
};

// Answers every request with `Return: <returnCode>` and replyBody; after
// "quit" it closes. With dropFirst it closes at the first request instead.
class FakeVuServer {
 public:
  explicit FakeVuServer(int returnCode = 0, std::string replyBody = "", bool dropFirst = false)
      : returnCode_(returnCode),
        replyBody_(std::move(replyBody)),
        dropFirst_(dropFirst),
        server_([this](int fd, const std::atomic<bool>& stop) { Serve(fd, stop); }) {}

  USHORT Port() const { return server_.Port(); }
  std::vector<SeenRequest> Seen() {
    std::lock_guard<std::mutex> lock(lock_);
    return seen_;
  }

 private:
  void Serve(int fd, const std::atomic<bool>& stop) {
    std::string buffer;
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char block[4096];
      const ssize_t n = recv(fd, block, sizeof block, 0);
      if (n <= 0) return;
      buffer.append(block, static_cast<std::size_t>(n));
      const LONG total = Vdtp::CVdtp::GetMessageLength(reinterpret_cast<const BYTE*>(buffer.data()),
                                                       static_cast<LONG>(buffer.size()));
      if (total <= 0 || static_cast<std::size_t>(total) != buffer.size()) continue;
      Vdtp::CVdtpRequest request(buffer.data(), static_cast<LONG>(buffer.size()));
      const std::string command = request.GetHeader("Command");
      {
        std::lock_guard<std::mutex> lock(lock_);
        seen_.push_back({command, std::string(reinterpret_cast<const char*>(request.GetBody()),
                                              static_cast<std::size_t>(request.GetBodyLength()))});
      }
      buffer.clear();
      if (dropFirst_) return;
      Vdtp::CVdtpResponse response;
      response.SetHeader("Return", std::to_string(returnCode_));
      response.SetBody(reinterpret_cast<const BYTE*>(replyBody_.data()), static_cast<LONG>(replyBody_.size()));
      LONG length = 0;
      const char* text = response.Serialize(length);
      // The reply goes out in two pieces, so completeness is judged on the whole.
      const std::string wire(text, static_cast<std::size_t>(length));
      client_test::WriteAll(fd, wire.substr(0, wire.size() / 2));
      client_test::WriteAll(fd, wire.substr(wire.size() / 2));
      if (command == "quit") return;
    }
  }

  int returnCode_;
  std::string replyBody_;
  bool dropFirst_;
  std::mutex lock_;
  std::vector<SeenRequest> seen_;
  client_test::LoopbackServer server_;
};

// Points the sessions at a test port for the test's length.
class ServicePort {
 public:
  explicit ServicePort(USHORT port) { VuClient::CVuSession::SetServicePortForTesting(port); }
  ~ServicePort() { VuClient::CVuSession::SetServicePortForTesting(VuClient::kVuServicePort); }
};

}  // namespace vu_test
