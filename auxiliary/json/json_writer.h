// The writer of the component library's JSON library: a value as JSON text,
// compact or indented, under the option bits that JsonObject's outputOption
// passes (see JsonWriteOption). No line break follows the last character.
//
// Output is standard JSON (double-quoted strings and names, no comments, no
// trailing commas), except raw control characters under kJsonRawChars.
// Reals that are infinite or NaN have no JSON form and are written as null.
//
// Stateless: any thread, one call per value at a time.
#pragma once

#include <string>

#include "auxiliary/json/json_value.h"

namespace json5_parser {

enum JsonWriteOption : int {
  kJsonIndent = 1,          // line breaks, four spaces a level, " : " between name and value
  kJsonRawChars = 2,        // no \u escapes (the seven two-character escapes stay)
  kJsonReal16Digits = 4,    // reals with 16 significant digits instead of 17
  kJsonSingleLineArrays = 8,  // arrays of scalars on one line; implies kJsonIndent
  kJsonEscapeAll = 16,      // every other character as \u, unless kJsonRawChars
};

// digits: significant digits of reals when not 0 (JsonObject passes 0).
std::u16string FormatValue(const Value& value, int options, int digits = 0);

// Appends unit as \u and four upper-case hexadecimal digits (also used by
// WebUtil's JavaScript strings).
void AppendUnicodeEscape(std::u16string& out, char16_t unit);

}  // namespace json5_parser
