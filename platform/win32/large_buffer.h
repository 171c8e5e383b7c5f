// Working buffers as large as a picture (an encoder's coefficient planes and
// the lists built from them), mapped on their own with huge pages where the
// system offers them: a buffer of 8 MB then costs a few page faults instead
// of 2,000, which on a virtual machine is much of the time spent filling it.
// Smaller buffers come from the C library's heap. The contents are left as
// they come (zero when mapped): the caller writes before it reads.
#pragma once

#include <cstddef>

namespace velk {

// Null when the memory is not there.
void* AllocateLargeBuffer(std::size_t bytes);
// `bytes` as given to AllocateLargeBuffer.
void FreeLargeBuffer(void* p, std::size_t bytes) noexcept;

}  // namespace velk
