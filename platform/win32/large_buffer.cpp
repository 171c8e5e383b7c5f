#include "platform/win32/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace velk {
namespace {

// A huge page, and the least buffer mapped on its own (half a huge page: a
// smaller one gains little from a whole huge page).
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMappedBytes = kHugePage / 2;

// Whole huge pages, aligned to one: the kernel can only back an aligned huge
// page's span with one.
std::size_t MappedLength(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* AllocateLargeBuffer(std::size_t bytes) {
  if (bytes < kMappedBytes) return std::malloc(bytes == 0 ? 1 : bytes);
  if (bytes > std::size_t(-1) / 2) return nullptr;
  const std::size_t length = MappedLength(bytes);
  // A huge page more than needed, then the ends beyond the aligned span cut off.
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* const raw = static_cast<char*>(mapped);
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(raw);
  char* const start = raw + ((kHugePage - address % kHugePage) % kHugePage);
  if (start != raw) ::munmap(raw, static_cast<std::size_t>(start - raw));
  char* const end = start + length;
  if (end != raw + length + kHugePage) ::munmap(end, static_cast<std::size_t>(raw + length + kHugePage - end));
#ifdef MADV_HUGEPAGE
  ::madvise(start, length, MADV_HUGEPAGE);  // a hint: without huge pages the mapping works the same
#endif
  return start;
}

void FreeLargeBuffer(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kMappedBytes) {
    std::free(p);
  } else {
    ::munmap(p, MappedLength(bytes));
  }
}

}  // namespace velk
