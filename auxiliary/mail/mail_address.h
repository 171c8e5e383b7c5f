// The syntax test of an e-mail address: the pattern
// \w+([-+.']\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)* without regard to case,
// matched anywhere in the text (not anchored), as a regular-expression object
// with Global off finds it; \w is [A-Za-z0-9_].
//
// A text longer than an address can be (254 characters, RFC 5321) does not
// pass and is not scanned. The test is a single pass that decides whether
// the pattern matches somewhere, without backtracking, so that no text can
// hold a page thread: a few microseconds for the longest text.
//
// Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxEmailAddressLength = 254;

bool MatchesEmailPattern(std::u16string_view text);
