// Classification of UTF-16 code units as Windows' wide-character functions
// (iswspace, iswalpha, iswalnum, iswprint) see them: by the Unicode tables,
// whatever locale the process runs in. The C library's own functions follow
// the process locale, which is "C" in our programs and knows ASCII only.
//
// Thread-safe: the Unicode locale object is made once and only read.
#pragma once

#include "platform/win32/types.h"

bool IsWideSpace(char16_t c);  // Unicode white space, the byte-order mark included
bool IsWideAlpha(char16_t c);
bool IsWideAlnum(char16_t c);
bool IsWidePrint(char16_t c);  // false for controls, surrogate halves and unassigned units
