// The JSON5 reader as it was before the recursive descent (a Spirit classic
// grammar), for the tests only: the new reader must read every text to the
// same value or refuse it for the same reason. Not thread-safe.
#pragma once

#include <string_view>

#include "auxiliary/json/json_value.h"

namespace json5_spirit_reference {

bool ParseValue(std::u16string_view text, json5_parser::Value& value, const char** reason = nullptr,
                bool* whole = nullptr);

}  // namespace json5_spirit_reference
