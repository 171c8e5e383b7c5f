// Fuzz target of the JSON5 reader: the input (UTF-8, or UTF-16LE after a
// byte-order mark) is read; a value that reads is written under several
// option sets, and each text must read back, whole, to the same value
// (numbers compared by value: 3.0 is written 3 and reads as an integer;
// infinities are written null; 16 digits are not exact and are only read).
// The text also goes through JsonObject.FromString, whose tree of objects
// is where a text of many members cost most: the tree must hold what the
// reader read, by the member and element rules. And the reader must agree
// with the Spirit grammar it replaced (json_spirit_reference.cpp): the same
// verdict, reason, value and whole-text verdict.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "auxiliary/json/json_object.h"
#include "auxiliary/json/json_reader.h"
#include "auxiliary/json/json_writer.h"
#include "platform/com/object.h"
#include "platform/com/ptr.h"
#include "platform/com/automation.h"
#include "platform/win32/utf.h"
#include "tests/auxiliary/json_spirit_reference.h"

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

// Whether tree is what FromString makes of v: objects as JsonObjects (names
// cut at a NUL, a repeated name keeping its first position and last value),
// arrays as VARIANT arrays from 0, integers VT_I8 in objects and their low 32
// bits as VT_I4 in arrays.
bool SameTree(const Value& v, const VARIANT& tree, bool inArray) {
  switch (v.type()) {
    case json5_parser::obj_type: {
      if (tree.vt != VT_DISPATCH || tree.pdispVal == nullptr) return false;
      velk::ComPtr<IJsonObject> json;
      if (FAILED(tree.pdispVal->QueryInterface(IID_IJsonObject, json.ReceiveVoid()))) return false;
      std::vector<std::u16string> names;
      std::vector<const Value*> values;
      std::map<std::u16string, std::size_t> positions;
      for (const auto& member : v.get_obj()) {
        const std::u16string name = member.name_.substr(0, member.name_.find(u'\0'));
        const auto [at, fresh] = positions.emplace(name, names.size());
        if (fresh) {
          names.push_back(name);
          values.push_back(&member.value_);
        } else {
          values[at->second] = &member.value_;
        }
      }
      LONG count = -1;
      if (FAILED(json->get_Count(&count)) || count != static_cast<LONG>(names.size())) return false;
      for (LONG i = 0; i < count; ++i) {
        velk::Bstr name;
        velk::Variant value;
        if (FAILED(json->get_PropName(i, name.Receive())) || velk::BstrView(name.get()) != names[static_cast<std::size_t>(i)])
          return false;
        if (FAILED(json->get_Item(velk::Variant(static_cast<std::int32_t>(i)).get(), value.Receive())) ||
            !SameTree(*values[static_cast<std::size_t>(i)], value.get(), false))
          return false;
      }
      return true;
    }
    case json5_parser::array_type: {
      if (tree.vt != (VT_ARRAY | VT_VARIANT) || tree.parray == nullptr) return false;
      velk::SafeArrayData<VARIANT> data(tree.parray);
      const auto& a = v.get_array();
      if (!data.ok() || data.size() != a.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameTree(a[i], data.data()[i], true)) return false;
      return true;
    }
    case json5_parser::str_type: return tree.vt == VT_BSTR && velk::BstrView(tree.bstrVal) == v.get_str();
    case json5_parser::bool_type: return tree.vt == VT_BOOL && (tree.boolVal == VARIANT_TRUE) == v.get_bool();
    case json5_parser::int_type:
      if (inArray) return tree.vt == VT_I4 && static_cast<std::uint32_t>(tree.lVal) == static_cast<std::uint32_t>(v.get_uint64());
      return tree.vt == VT_I8 && tree.llVal == v.get_int64();
    case json5_parser::real_type: return tree.vt == VT_R8 && tree.dblVal == v.get_real();
    default: return tree.vt == VT_NULL;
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
  Value v;
  const char* reason = nullptr;
  bool whole = false;
  const bool ok = json5_parser::ParseValue(text, v, &reason, &whole);
  {
    Value reference;
    const char* referenceReason = nullptr;
    bool referenceWhole = false;
    const bool referenceOk = json5_spirit_reference::ParseValue(text, reference, &referenceReason, &referenceWhole);
    if (ok != referenceOk) abort();
    if (!ok && std::string(reason) != referenceReason) abort();
    if (ok && (whole != referenceWhole || !(v == reference))) abort();
  }
  if (!text.empty()) {
    velk::ComPtr<velk::ComObject<CJsonObject>> json;
    if (SUCCEEDED(velk::NewObject<CJsonObject>(&json))) {
      const velk::Bstr bstr{std::u16string_view(text)};
      VARIANT tree;
      VariantInit(&tree);
      const HRESULT hr = json->FromString(bstr.get(), &tree);
      const bool compound = ok && (v.type() == json5_parser::obj_type || v.type() == json5_parser::array_type);
      if (SUCCEEDED(hr) != compound) abort();
      if (compound && !SameTree(v, tree, false)) abort();
      VariantClear(&tree);
    }
  }
  if (!ok) return 0;
  for (int options : {0, 1, 8 | 16, 2, 1 | 2 | 8}) {
    Value back;
    bool backWhole = false;
    if (!json5_parser::ParseValue(json5_parser::FormatValue(v, options), back, nullptr, &backWhole) || !backWhole) abort();
    if (!Same(v, back)) abort();
  }
  Value rough;
  if (!json5_parser::ParseValue(json5_parser::FormatValue(v, 4), rough)) abort();
  return 0;
}
