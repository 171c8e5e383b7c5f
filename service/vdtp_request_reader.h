// CVdtpRequestReader collects the bytes of one Vdtp request as they arrive
// on a connection and tells when the request is complete: once the header
// block shows the total length, exactly that many bytes make the request.
//
// A request whose announced total passes maxLength, or that the message
// itself refuses (see Vdtp::CVdtp::GetMessageLength), is refused; bytes
// beyond the announced length make the request overrun (it can never
// complete). The buffer keeps its capacity from request to request.
//
// Owned by one connection; not thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/win32/types.h"

class CVdtpRequestReader {
 public:
  enum class State { kIncomplete, kComplete, kRefused, kOverrun };

  explicit CVdtpRequestReader(LONG maxLength) : maxLength_(maxLength) {}

  // Appends received bytes and tests the request.
  State Append(const char* data, std::size_t count);
  // The request's bytes (writable: the message parser writes into them).
  std::vector<char>& Bytes() { return bytes_; }
  // Forgets the request, ready for the next one.
  void Reset();
  LONG ExpectedLength() const { return expected_; }

 private:
  LONG maxLength_;
  LONG expected_ = 0;
  std::vector<char> bytes_;
};
