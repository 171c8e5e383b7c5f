// Fuzz target of the JSON5 reader: the input (UTF-8, or UTF-16LE after a
// byte-order mark) is read; a value that reads is written under several
// option sets, and each text must read back, whole, to the same value
// (numbers compared by value: 3.0 is written 3 and reads as an integer;
// infinities are written null; 16 digits are not exact and are only read).
// The text also goes through JsonObject.FromString, whose tree of objects
// is where a text of many members cost most.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auxiliary/json/json_object.h"
#include "auxiliary/json/json_reader.h"
#include "auxiliary/json/json_writer.h"
#include "platform/com/object.h"
#include "platform/com/ptr.h"
#include "platform/win32/utf.h"

namespace {

using json5_parser::Value;

bool SameNumber(const Value& a, const Value& b) {
  if (a.type() == json5_parser::real_type && !std::isfinite(a.get_real())) return b.is_null();
  if (a.type() == json5_parser::int_type)
    return b.type() == json5_parser::int_type && a.is_uint64() == b.is_uint64() && a.get_uint64() == b.get_uint64();
  if (b.type() != json5_parser::int_type && b.type() != json5_parser::real_type) return false;
  return a.get_real() == b.get_real();
}

bool Same(const Value& a, const Value& b) {
  if (a.type() == json5_parser::int_type || a.type() == json5_parser::real_type) return SameNumber(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json5_parser::obj_type: {
      const auto& x = a.get_obj();
      const auto& y = b.get_obj();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].name_ != y[i].name_ || !Same(x[i].value_, y[i].value_)) return false;
      return true;
    }
    case json5_parser::array_type: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!Same(x[i], y[i])) return false;
      return true;
    }
    default: return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    for (std::size_t i = 2; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  } else {
    text = velk::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  if (!text.empty()) {
    velk::ComPtr<velk::ComObject<CJsonObject>> json;
    if (SUCCEEDED(velk::NewObject<CJsonObject>(&json))) {
      const velk::Bstr bstr{std::u16string_view(text)};
      VARIANT tree;
      VariantInit(&tree);
      json->FromString(bstr.get(), &tree);
      VariantClear(&tree);
    }
  }
  Value v;
  if (!json5_parser::ParseValue(text, v)) return 0;
  for (int options : {0, 1, 8 | 16, 2, 1 | 2 | 8}) {
    Value back;
    bool whole = false;
    if (!json5_parser::ParseValue(json5_parser::FormatValue(v, options), back, nullptr, &whole) || !whole) abort();
    if (!Same(v, back)) abort();
  }
  Value rough;
  if (!json5_parser::ParseValue(json5_parser::FormatValue(v, 4), rough)) abort();
  return 0;
}
