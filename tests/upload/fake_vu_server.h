// A small stand-in for the service's temporary-file server on 127.0.0.1, for
// the client's tests: it records every request and answers with a fixed
// Return code, and ServicePort points the client's sessions at it.
#pragma once

#include <string>

#include "tests/shared/fake_vdtp_server.h"
#include "upload/vu_client.h"

namespace vu_test {

using SeenRequest = vdtp_test::SeenRequest;

// Answers every request with `Return: <returnCode>` and replyBody; after
// "quit" it closes. With dropFirst it closes at the first request instead.
class FakeVuServer : public vdtp_test::FakeVdtpServer {
 public:
  explicit FakeVuServer(int returnCode = 0, std::string replyBody = "", bool dropFirst = false)
      : FakeVdtpServer([returnCode, replyBody, dropFirst](const SeenRequest& request) {
          if (dropFirst) return vdtp_test::FakeReply{"", true};
          return vdtp_test::FakeReply{vdtp_test::ReplyWire(returnCode, replyBody), request.command == "quit"};
        }) {}
};

// Points the sessions at a test port for the test's length.
class ServicePort {
 public:
  explicit ServicePort(USHORT port) { VuClient::CVuSession::SetServicePortForTesting(port); }
  ~ServicePort() { VuClient::CVuSession::SetServicePortForTesting(0); }
};

}  // namespace vu_test
