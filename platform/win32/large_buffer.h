// Buffers as large as a picture (bitmaps, an encoder's coefficient planes and
// the lists built from them), mapped on their own with huge pages where the
// system offers them: a buffer of 8 MB then costs a few page faults instead
// of 2,000, which on a virtual machine is much of the time spent filling it.
// Buffers under 1 MB come from the C library's heap, uncleared; a mapped one
// (1 MB or more) is zero.
#pragma once

#include <cstddef>

namespace velk {

// Null when the memory is not there.
void* AllocateLargeBuffer(std::size_t bytes);
// `bytes` as given to AllocateLargeBuffer.
void FreeLargeBuffer(void* p, std::size_t bytes) noexcept;

}  // namespace velk
