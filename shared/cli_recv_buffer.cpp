#include "shared/cli_recv_buffer.h"

#include <cstdint>
#include <cstring>
#include <new>

CCliRecvBuffer::CCliRecvBuffer(DWORD initialCapacity, DWORD growthPercent)
    : capacity_(0), length_(0), growthPercent_(growthPercent) {
  DWORD capacity = initialCapacity < 1 ? 1 : initialCapacity;
  if (capacity > kCliRecvBufferMaxCapacity) capacity = kCliRecvBufferMaxCapacity;
  data_.reset(new (std::nothrow) BYTE[capacity]);
  if (data_) {
    capacity_ = capacity;
    data_[0] = 0;
  }
}

bool CCliRecvBuffer::Append(const BYTE* bytes, DWORD count) {
  const std::uint64_t needed = std::uint64_t{length_} + count;
  // The capacity must stay above the length, and the capacity is capped.
  if (needed >= kCliRecvBufferMaxCapacity) return false;
  if (count > 0 && bytes == nullptr) return false;

  if (!data_ || needed >= capacity_) {
    std::uint64_t capacity = capacity_ < 1 ? 1 : capacity_;
    while (needed >= capacity) {
      std::uint64_t step = capacity * growthPercent_ / 100;
      if (step == 0) step = needed + 1 - capacity;
      capacity += step;
      if (capacity > kCliRecvBufferMaxCapacity) capacity = kCliRecvBufferMaxCapacity;
    }
    std::unique_ptr<BYTE[]> grown(new (std::nothrow) BYTE[capacity]);
    if (!grown) return false;
    if (length_ > 0) std::memcpy(grown.get(), data_.get(), length_);
    data_ = std::move(grown);
    capacity_ = static_cast<DWORD>(capacity);
  }
  if (count > 0) std::memcpy(data_.get() + length_, bytes, count);
  length_ += count;
  return true;
}
