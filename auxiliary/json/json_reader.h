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
// The reader keeps no state between calls: any number of threads may read
// at once. It calls a sink for each token as it reads, so that a caller can
// build its own representation without an intermediate tree (JsonObject
// makes its objects and arrays straight from the text).
#pragma once

#include <cstdint>
#include <string>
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

// What the reader reports, in document order. A member's name comes just
// before its value; every Begin is matched by an End of the same kind unless
// the read is refused, and then no further call follows. The reader checks the
// nesting limit before BeginObject or BeginArray. A sink may throw
// std::bad_alloc (the read is refused as "out of memory").
class JsonSink {
 public:
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void Name(std::u16string&& name) = 0;
  virtual void String(std::u16string&& text) = 0;
  virtual void Bool(bool b) = 0;
  virtual void Null() = 0;
  virtual void Int(std::int64_t i) = 0;
  virtual void Uint(std::uint64_t u) = 0;  // above the largest signed 64-bit integer
  virtual void Real(double d) = 0;

 protected:
  ~JsonSink() = default;
};

// ParseValue's reading with the tokens going to sink instead of a Value.
bool ReadJson(std::u16string_view text, JsonSink& sink, const char** reason = nullptr, bool* whole = nullptr);

}  // namespace json5_parser
