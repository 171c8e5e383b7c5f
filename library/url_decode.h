// URL decoding of form-encoded text: "+" is a blank and "%XY" a byte.
//
// The decoder is deliberately lenient in the way the upload objects have
// always been: see UrlDecodeBytes for exactly what it does with odd escapes.
// Pure functions; thread-safe.
#pragma once

#include <string>

#include "platform/win32/types.h"

// Decodes an 8-bit NUL-terminated text into output, which must hold at least
// strlen(text) + 1 bytes (the output is never longer than the input). The
// output is NUL-terminated; the result is its byte count without the NUL.
//  - "+" becomes a blank;
//  - "%" and two letters or digits become one byte, value(first) * 16 +
//    value(second) kept to 8 bits, where value is 0-9 for digits, 10-15 for
//    A-F/a-f, 16 for G/g and 0 for any other letter;
//  - "%" and two characters that are not both letters or digits: the "%" is
//    dropped and the next character is copied as it is (so "%%41" gives "%41");
//  - "%" with fewer than two characters after it is copied unchanged.
int UrlDecodeBytes(const char* text, char* output);

// Converts text to bytes with the thread's 8-bit code page, decodes them, and
// converts the bytes back to UTF-16 with codePage.
std::u16string UrlDecode(const WCHAR* text, UINT codePage);
