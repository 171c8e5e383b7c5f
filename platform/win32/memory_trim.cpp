#include "platform/win32/memory_trim.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

namespace velk {
namespace {

thread_local bool trimRequested = false;

// A block the C library takes from the calling thread's heap (under its
// least threshold for a block of its own mapping, 128 KiB) and whose free
// trims that heap (at least 64 KiB).
constexpr std::size_t kTopTrimBlock = 96 * 1024;

}  // namespace

void RequestMemoryTrim() { trimRequested = true; }

bool TrimMemoryIfRequested() {
  if (!trimRequested) return false;
  trimRequested = false;
  // malloc_trim merges the free blocks of every heap and returns their
  // pages, but the free space at the end of a thread's own heap (what a
  // worker other than the main thread grew by) stays mapped: only the main
  // heap's end is cut there. Freeing a block taken from that end cuts it, as
  // any free of a large block at a heap's end does.
  malloc_trim(0);
  void* block = std::malloc(kTopTrimBlock);
  if (block != nullptr) {
    static_cast<volatile char*>(block)[0] = 0;  // kept, so the pair is not optimised away
    std::free(block);
  }
  return true;
}

}  // namespace velk
