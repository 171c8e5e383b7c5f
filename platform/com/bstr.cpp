// BSTR allocation. Layout of one allocation:
//   [4-byte byte length][the characters / bytes][2 zero bytes]
// The BSTR points just after the length, so SysStringByteLen reads the prefix and
// a BSTR can be handed to anything expecting a NUL-terminated UTF-16 string.
// Allocations go through malloc/free; a BSTR must be freed by SysFreeString only.
#include <cstdlib>
#include <cstring>

#include "platform/com/automation.h"

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// Longest byte length a BSTR can hold: the prefix is 32 bits, and the whole
// allocation (prefix + data + terminator) must stay representable.
constexpr std::uint64_t kMaxBytes = 0xFFFFFFFFull - kPrefix - 2;

// Allocates room for `bytes` bytes of data; returns the BSTR (data start) or null.
BSTR Allocate(std::uint64_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  // Rounded up so the terminator is always a whole, aligned OLECHAR.
  const std::size_t total = kPrefix + static_cast<std::size_t>((bytes + 1) & ~std::uint64_t{1}) + sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (!block) return nullptr;
  const auto len32 = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &len32, kPrefix);
  std::memset(block + kPrefix + bytes, 0, total - kPrefix - bytes);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

unsigned char* BlockOf(BSTR bstr) { return reinterpret_cast<unsigned char*>(bstr) - kPrefix; }

std::size_t Length(const OLECHAR* psz) {
  std::size_t n = 0;
  while (psz[n] != 0) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(Length(psz)));
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch) {
  BSTR b = Allocate(std::uint64_t{cch} * sizeof(OLECHAR));
  if (b && pch) std::memcpy(b, pch, std::size_t{cch} * sizeof(OLECHAR));
  return b;
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) {
  BSTR b = Allocate(len);
  if (b && psz) std::memcpy(b, psz, len);
  return b;
}

int SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  // The new value may point into the old one: copy first, then free.
  BSTR fresh = psz ? SysAllocString(psz) : nullptr;
  if (psz && !fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

int SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  BSTR fresh = SysAllocStringLen(psz, len);
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(BlockOf(bstr));
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  std::uint32_t len;
  std::memcpy(&len, BlockOf(bstr), kPrefix);
  return len;
}
