// Memory whose writes are watched, as a region reserved with write watching
// and asked whether it was written since the last reset.
//
// A watched region is read-only until it is written: the first write from
// the watching thread faults, is noted and let through (the region is then
// writable until it is watched again), so a region that is rarely written
// costs nothing to ask. Writes from other threads, and the kernel's own
// writes into the region (a read() into it fails with EFAULT), are not let
// through: a region is watched for the one thread that uses it. The process
// gets one SIGSEGV handler, installed with the first watch; faults it does
// not own go to the handler that was there before.
#pragma once

#include <cstddef>

namespace velk {

// A region of its own mapping, apart from malloc's heaps, readable and
// writable; null when there is no memory for it.
void* MapRegion(std::size_t bytes);
void UnmapRegion(void* region, std::size_t bytes);

// Watches the region for the calling thread's writes from now on (one region
// a thread; watching it again resets it). False when it cannot be watched
// (it is then left writable).
bool WatchRegionWrites(void* region, std::size_t bytes);
// Whether the region may have been written since it was last watched on this
// thread: true when it is not watched on this thread.
bool RegionWritten(const void* region);
// Ends this thread's watch of the region, if it has one.
void EndRegionWatch(const void* region);

}  // namespace velk
