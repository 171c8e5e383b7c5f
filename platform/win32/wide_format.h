// printf-style formatting into UTF-16 buffers, as the wide formatting
// functions of the Windows C runtime do it for the conversions this system
// uses: %s (a UTF-16 string), %S and %hs (an 8-bit string), %c, %d %i %u %x %X %o
// with the h, l, ll and I64 size prefixes, %f %e %g, %p, %%; flags "-+ #0",
// width and precision (also as *). Thread-safe.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "platform/win32/types.h"

// Formats into buffer of capacity cch (NUL included). Returns the character
// count, or -1 when the text does not fit: then the buffer holds an empty
// string and nothing was written past it.
int FormatWideV(WCHAR* buffer, std::size_t cch, const WCHAR* format, va_list args);
int FormatWide(WCHAR* buffer, std::size_t cch, const WCHAR* format, ...);

// The same into a growing string.
std::u16string FormatWideStringV(const WCHAR* format, va_list args);
std::u16string FormatWideString(const WCHAR* format, ...);
