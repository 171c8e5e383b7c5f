// UTF-8 <-> UTF-16 conversion, the one converter the platform layer uses for
// CP_UTF8 and for every BSTR made from or turned into 8-bit text.
//
// The lenient forms never fail: each ill-formed sequence (bad lead byte,
// truncated or overlong sequence, surrogate encoded in UTF-8, lone surrogate in
// UTF-16) becomes one U+FFFD. The strict forms report failure instead and leave
// the output empty. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velk {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// CESU-8, the form script engines keep text in: every UTF-16 unit encoded on
// its own, so a surrogate pair is two 3-byte sequences. Cesu8ToUtf16 also
// reads plain UTF-8 (4-byte sequences); other ill-formed input becomes U+FFFD.
std::u16string Cesu8ToUtf16(std::string_view cesu8);
std::string Utf16ToCesu8(std::u16string_view utf16);

// Strict forms: false (and an empty *out) on the first ill-formed sequence.
bool Utf8ToUtf16Strict(std::string_view utf8, std::u16string* out);
bool Utf16ToUtf8Strict(std::u16string_view utf16, std::string* out);

}  // namespace velk
