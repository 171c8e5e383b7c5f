#include "auxiliary/mail/mail_address.h"

namespace {

bool IsWord(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Whether the text after an "@" at `at` starts a match of
// \w+([-.]\w+)*\.\w+ (the rest of the pattern may match nothing): runs of
// word characters joined by single "-" or ".", with at least one "." that a
// word character follows.
bool DomainMatchesAt(std::u16string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size() || !IsWord(text[i])) return false;
  for (;;) {
    while (i < text.size() && IsWord(text[i])) ++i;
    if (i + 1 >= text.size() || (text[i] != u'-' && text[i] != u'.') || !IsWord(text[i + 1])) return false;
    if (text[i] == u'.') return true;
    ++i;
  }
}

}  // namespace

bool MatchesEmailPattern(std::u16string_view text) {
  if (text.size() > kMaxEmailAddressLength) return false;
  // The local part \w+([-+.']\w+)* may be a single word character: a match
  // exists exactly when some "@" has a word character before it and a
  // matching domain after it. Each "@" scans only to the next one (neither
  // a word character nor a joiner), so the test is linear in the text.
  for (std::size_t at = text.find(u'@'); at != std::u16string_view::npos; at = text.find(u'@', at + 1))
    if (at > 0 && IsWord(text[at - 1]) && DomainMatchesAt(text, at)) return true;
  return false;
}
