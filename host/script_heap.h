// The memory functions of the script engine's heaps: a cache of small blocks
// in front of malloc. Every page allocates thousands of small objects and
// frees them all when it ends; the next page on the same thread takes those
// blocks back from the cache instead of going through malloc again. A heap's
// udata may point to a ScriptHeapUsage, which then counts the heap's bytes.
//
// Thread-safety: the cache belongs to the calling thread (thread_local). An
// engine heap must be created, used and destroyed on one thread, as the host's
// pages are. A block freed on another thread would still be sound (it goes
// into that thread's cache), only not reused here. The cache holds at most
// kScriptHeapCacheBytes of freed blocks per thread; the rest goes back to malloc
// (all of it in an address-sanitizer build).
#pragma once

#include <cstddef>

namespace velk::asp {

inline constexpr std::size_t kScriptHeapCacheBytes = 4u << 20;

// The bytes an engine heap holds (block sizes as requested, rounded up to
// the cache's classes; headers not counted).
struct ScriptHeapUsage {
  std::size_t bytes = 0;
};

// The engine's alloc, realloc and free functions (udata: null or a ScriptHeapUsage). A zero-byte
// realloc frees the block and returns null; null means out of memory otherwise.
void* ScriptHeapAlloc(void* udata, std::size_t size);
void* ScriptHeapRealloc(void* udata, void* block, std::size_t size);
void ScriptHeapFree(void* udata, void* block);

}  // namespace velk::asp
