#include "service/vdtp_request_reader.h"

#include "shared/vdtp.h"

CVdtpRequestReader::State CVdtpRequestReader::Append(const char* data, std::size_t count) {
  // Never more than the cap (and a little to see that it is passed) is kept.
  if (bytes_.size() + count > static_cast<std::size_t>(maxLength_) + 1) return State::kRefused;
  bytes_.insert(bytes_.end(), data, data + count);
  const LONG size = static_cast<LONG>(bytes_.size());
  if (expected_ == 0) {
    const LONG length = Vdtp::CVdtp::GetMessageLength(reinterpret_cast<const BYTE*>(bytes_.data()), size);
    if (length < 0 || length > maxLength_) return State::kRefused;
    if (length > 0) {
      expected_ = length;
      bytes_.reserve(static_cast<std::size_t>(length) + 256);
    }
  }
  if (expected_ == 0) return State::kIncomplete;
  if (size == expected_) return State::kComplete;
  return size > expected_ ? State::kOverrun : State::kIncomplete;
}

void CVdtpRequestReader::Reset() {
  expected_ = 0;
  bytes_.clear();
}
