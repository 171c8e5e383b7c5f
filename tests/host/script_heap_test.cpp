// The script engine's memory functions: blocks keep their bytes through
// realloc across the cached and uncached sizes, stay aligned, and a zero-byte
// realloc frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/script_heap.h"

namespace {

using velk::asp::ScriptHeapAlloc;
using velk::asp::ScriptHeapFree;
using velk::asp::ScriptHeapRealloc;

bool Aligned(void* p) { return reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t) == 0; }

void Fill(void* p, std::size_t n, char seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
}

bool Holds(const void* p, std::size_t n, char seed) {
  auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  return true;
}

TEST(ScriptHeap, ReallocKeepsTheBytesAcrossEverySizeStep) {
  // From small (cached) sizes to large (malloc) ones and back.
  const std::vector<std::size_t> steps = {1, 15, 16, 17, 200, 1024, 1025, 70000, 1024, 33, 1, 5000, 8};
  void* p = ScriptHeapAlloc(nullptr, steps[0]);
  ASSERT_NE(p, nullptr);
  Fill(p, steps[0], 3);
  for (std::size_t i = 1; i < steps.size(); ++i) {
    std::size_t kept = std::min(steps[i - 1], steps[i]);
    p = ScriptHeapRealloc(nullptr, p, steps[i]);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(Aligned(p)) << steps[i];
    EXPECT_TRUE(Holds(p, kept, 3)) << "after realloc to " << steps[i];
    Fill(p, steps[i], 3);
  }
  EXPECT_EQ(ScriptHeapRealloc(nullptr, p, 0), nullptr);  // freed
}

TEST(ScriptHeap, ManyBlocksFreedAndTakenAgainDoNotOverlap) {
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 2000; ++i) {
      std::size_t size = (i * 37) % 1500;
      void* p = ScriptHeapAlloc(nullptr, size);
      ASSERT_NE(p, nullptr);
      ASSERT_TRUE(Aligned(p));
      Fill(p, size, static_cast<char>(i));
      blocks.push_back(p);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(Holds(blocks[i], (i * 37) % 1500, static_cast<char>(i))) << i;
    for (void* p : blocks) ScriptHeapFree(nullptr, p);
  }
  ScriptHeapFree(nullptr, nullptr);  // a null block is ignored
  void* p = ScriptHeapRealloc(nullptr, nullptr, 40);  // realloc of null allocates
  ASSERT_NE(p, nullptr);
  ScriptHeapFree(nullptr, p);
}

}  // namespace
