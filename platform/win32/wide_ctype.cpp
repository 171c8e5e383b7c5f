#include "platform/win32/wide_ctype.h"

#include <locale.h>
#include <wctype.h>

namespace {

// glibc's C.UTF-8 locale classifies by the Unicode tables; when it is missing
// the "C" locale still gives the ASCII answers.
locale_t UnicodeLocale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}

bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

bool IsWideSpace(char16_t c) {
  // Windows counts the byte-order mark (zero-width no-break space) and the
  // no-break spaces among the blanks, which glibc does not.
  if (c == 0xFEFF || c == 0x00A0 || c == 0x2007 || c == 0x202F) return true;
  return !IsSurrogate(c) && iswspace_l(static_cast<wint_t>(c), UnicodeLocale()) != 0;
}

bool IsWideAlpha(char16_t c) {
  return !IsSurrogate(c) && iswalpha_l(static_cast<wint_t>(c), UnicodeLocale()) != 0;
}

bool IsWideAlnum(char16_t c) {
  return !IsSurrogate(c) && iswalnum_l(static_cast<wint_t>(c), UnicodeLocale()) != 0;
}

bool IsWidePrint(char16_t c) {
  return !IsSurrogate(c) && iswprint_l(static_cast<wint_t>(c), UnicodeLocale()) != 0;
}
