#include "service/vdtp_request_reader.h"

#include "shared/vdtp.h"

CVdtpRequestReader::State CVdtpRequestReader::Append(const char* data, std::size_t count) {
  // Before the length is known, never more than the cap (and a little to see
  // that it is passed) is kept; after it, one read past the request at most.
  if (expected_ == 0 && bytes_.size() + count > static_cast<std::size_t>(maxLength_) + 1) return State::kRefused;
  bytes_.insert(bytes_.end(), data, data + count);
  return Test();
}

CVdtpRequestReader::State CVdtpRequestReader::Test() {
  const LONG size = static_cast<LONG>(bytes_.size());
  if (expected_ == 0) {
    const LONG length = Vdtp::CVdtp::GetMessageLength(reinterpret_cast<const BYTE*>(bytes_.data()), size);
    if (length < 0 || length > maxLength_) return State::kRefused;
    if (length > 0) {
      expected_ = length;
      bytes_.reserve(static_cast<std::size_t>(length) + 256);
    }
  }
  if (expected_ == 0 || size < expected_) return State::kIncomplete;
  if (size > expected_) {
    following_.assign(bytes_.begin() + expected_, bytes_.end());
    bytes_.resize(static_cast<std::size_t>(expected_));
  }
  return State::kComplete;
}

CVdtpRequestReader::State CVdtpRequestReader::Next() {
  expected_ = 0;
  bytes_.swap(following_);
  following_.clear();
  if (bytes_.empty()) return State::kIncomplete;
  if (bytes_.size() > static_cast<std::size_t>(maxLength_) + 1) return State::kRefused;
  return Test();
}
