// The C runtime's case-insensitive comparisons of 8-bit texts (_stricmp and
// _strnicmp): ASCII letters fold to lower case, every other byte compares as
// it is, whatever the locale. Thread-safe.
#pragma once

#include <cstddef>

namespace velk {

inline int FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Below, equal to or above zero as a sorts before, with or after b.
inline int StrNICmp(const char* a, const char* b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const int x = FoldAscii(static_cast<unsigned char>(a[i]));
    const int y = FoldAscii(static_cast<unsigned char>(b[i]));
    if (x != y || x == 0) return x - y;
  }
  return 0;
}

inline int StrICmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int x = FoldAscii(static_cast<unsigned char>(*a));
    const int y = FoldAscii(static_cast<unsigned char>(*b));
    if (x != y || x == 0) return x - y;
  }
}

}  // namespace velk
