// A small stand-in for a Vdtp server of the service on 127.0.0.1, for the
// clients' tests: it records every request (command word and body) and
// answers each as the test says: a reply, nothing at all, or a close.
// Replies go out in two pieces, so a client must judge completeness on the
// whole message.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/vdtp.h"
#include "tests/shared/client_test_support.h"

namespace vdtp_test {

struct SeenRequest {
  std::string command;
  std::string body;
};

// What the server does with one request: send wire (nothing when empty),
// then close the connection when close is set.
struct FakeReply {
  std::string wire;
  bool close = false;
};

// A whole reply message with `Return: <code>` and body.
inline std::string ReplyWire(int returnCode, const std::string& body) {
  Vdtp::CVdtpResponse response;
  response.SetHeader("Return", std::to_string(returnCode));
  response.SetBody(reinterpret_cast<const BYTE*>(body.data()), static_cast<LONG>(body.size()));
  LONG length = 0;
  const char* text = response.Serialize(length);
  return std::string(text, static_cast<std::size_t>(length));
}

class FakeVdtpServer {
 public:
  using Answer = std::function<FakeReply(const SeenRequest&)>;

  explicit FakeVdtpServer(Answer answer)
      : answer_(std::move(answer)), server_([this](int fd, const std::atomic<bool>& stop) { Serve(fd, stop); }) {}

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
      char block[65536];
      const ssize_t n = recv(fd, block, sizeof block, 0);
      if (n <= 0) return;
      buffer.append(block, static_cast<std::size_t>(n));
      const LONG total = Vdtp::CVdtp::GetMessageLength(reinterpret_cast<const BYTE*>(buffer.data()),
                                                       static_cast<LONG>(buffer.size()));
      if (total <= 0 || static_cast<std::size_t>(total) != buffer.size()) continue;
      Vdtp::CVdtpRequest request(buffer.data(), static_cast<LONG>(buffer.size()));
      const SeenRequest seen{request.GetHeader("Command"),
                             std::string(reinterpret_cast<const char*>(request.GetBody()),
                                         static_cast<std::size_t>(request.GetBodyLength()))};
      {
        std::lock_guard<std::mutex> lock(lock_);
        seen_.push_back(seen);
      }
      buffer.clear();
      const FakeReply reply = answer_(seen);
      if (!reply.wire.empty()) {
        client_test::WriteAll(fd, reply.wire.substr(0, reply.wire.size() / 2));
        client_test::WriteAll(fd, reply.wire.substr(reply.wire.size() / 2));
      }
      if (reply.close) return;
    }
  }

  Answer answer_;
  std::mutex lock_;
  std::vector<SeenRequest> seen_;
  client_test::LoopbackServer server_;
};

}  // namespace vdtp_test
