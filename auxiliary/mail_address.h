// The syntax test of an e-mail address: the pattern
// \w+([-+.']\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)* without regard to case,
// matched anywhere in the text (not anchored), as a regular-expression object
// with Global off finds it; \w is [A-Za-z0-9_]. Matched with PCRE2 under a
// match limit, so that no text can hold a page thread for long; a text that
// runs into the limit does not pass.
//
// Thread-safe: the compiled pattern is made once and shared read-only.
#pragma once

#include <string_view>

bool MatchesEmailPattern(std::u16string_view text);
