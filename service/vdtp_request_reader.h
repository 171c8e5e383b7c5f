// CVdtpRequestReader collects the bytes of one Vdtp request as they arrive
// on a connection and tells when the request is complete: once the header
// block shows the total length, exactly that many bytes make the request.
//
// A request whose announced total passes maxLength, or that the message
// itself refuses (see Vdtp::CVdtp::GetMessageLength), is refused. Bytes that
// arrive after a complete request (the start of the next one, as a client
// may send several requests in one write) are kept: Next() forgets the
// request and tests them as the next request's first bytes. The buffer keeps
// its capacity from request to request.
//
// Owned by one connection; not thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/win32/types.h"

class CVdtpRequestReader {
 public:
  enum class State { kIncomplete, kComplete, kRefused };

  explicit CVdtpRequestReader(LONG maxLength) : maxLength_(maxLength) {}

  // Appends received bytes and tests the request.
  State Append(const char* data, std::size_t count);
  // The request's bytes, exactly its announced length once complete
  // (writable: the message parser writes into them).
  std::vector<char>& Bytes() { return bytes_; }
  // Forgets the request and tests the bytes that followed it: kComplete when
  // they hold a whole request already, kIncomplete when more must be read.
  State Next();
  LONG ExpectedLength() const { return expected_; }

 private:
  State Test();

  LONG maxLength_;
  LONG expected_ = 0;
  std::vector<char> bytes_;
  std::vector<char> following_;  // bytes after the complete request in bytes_
};
