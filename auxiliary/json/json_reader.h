// The JSON5 reader of the component library's JSON library: one value from
// the start of a UTF-16 text, JSON with the extensions pages send (comments,
// single-quoted strings, unquoted member names, hexadecimal integers,
// Infinity, trailing commas, a leading + and bare decimal points, raw line
// breaks inside strings). Text after the first complete value is ignored.
//
// Outside input is bounded: objects and arrays nest at most kMaxJsonDepth
// deep (a deeper text is refused), so neither the reader nor the code that
// walks its values recurses without limit.
//
// The grammar keeps process-wide state of the parsing library: callers
// serialise every call (JsonObject holds the JSON lock).
#pragma once

#include <string_view>

#include "auxiliary/json/json_value.h"

namespace json5_parser {

inline constexpr int kMaxJsonDepth = 256;

// True when a value was read into value; on false, value is to be discarded.
// The reason of a refusal ("not a value", "not an object", "not an array",
// "no colon in pair", "not a hexadecimal number", "too deeply nested") goes
// to *reason when given; users never see it. *whole, when given, says whether
// only blanks and comments follow the value.
bool ParseValue(std::u16string_view text, Value& value, const char** reason = nullptr, bool* whole = nullptr);

}  // namespace json5_parser
