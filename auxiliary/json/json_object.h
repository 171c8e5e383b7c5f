// The JSON product (auxiliary/json, target velkjson): JsonObject
// (json_classes.cpp), the JSON5 reader and writer. It may use library/
// (error report, page intrinsics), platform/, its own folder and Boost's
// headers; no other product.
//
// JsonObject ("VELK.JSON"): named values that a page fills and writes as
// JSON text, or a tree of new JsonObjects and VARIANT arrays read from JSON5
// text by FromString.
//
// Properties keep their insertion positions; ToString writes the top level
// in name order (ordinal UTF-16) and nested objects in position order.
// Objects are held by reference, arrays as deep copies. An object can never
// come to contain itself (such a put is refused), so a stored tree has no
// reference cycle; the conversion for ToString is bounded by the reader's
// nesting limit all the same.
//
// Apartment-threaded: one page thread, no locks of its own. The reader and
// writer share no state between calls, so pages read and write at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "auxiliary/json/json_value.h"
#include "library/page_intrinsics.h"
#include "library/error_report.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"

// {959D69CA-FC7C-42B6-BBB6-6E3661FEE639}
inline constexpr CLSID CLSID_JsonObject{0x959D69CA, 0xFC7C, 0x42B6, {0xBB, 0xB6, 0x6E, 0x36, 0x61, 0xFE, 0xE6, 0x39}};
// {03E9A69B-DB6B-4DB2-8CF3-F4188EE40AD7}
inline constexpr IID IID_IJsonObject{0x03E9A69B, 0xDB6B, 0x4DB2, {0x8C, 0xF3, 0xF4, 0x18, 0x8E, 0xE4, 0x0A, 0xD7}};

struct IJsonObject : IDispatch {
  virtual HRESULT OnStartPage(IUnknown* piUnk) = 0;
  virtual HRESULT OnEndPage() = 0;
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT get_Item(const VARIANT& index, VARIANT* value) = 0;
  virtual HRESULT put_Item(const VARIANT& index, const VARIANT& value) = 0;
  virtual HRESULT get_PropName(LONG index, BSTR* name) = 0;
  virtual HRESULT ToString(LONG outputOption, BSTR* text) = 0;
  virtual HRESULT ToStringFromArray(const VARIANT& objArray, LONG outputOption, BSTR* text) = 0;
  virtual HRESULT Clear() = 0;
  virtual HRESULT FromString(BSTR jsonStr, VARIANT* value) = 0;
};

template <>
inline const IID& iid_of<IJsonObject>() {
  return IID_IJsonObject;
}

// The text of a VARIANT as a name: the standard coercion to BSTR, cut at the
// first NUL. The coercion's HRESULT on failure.
HRESULT VariantToKeyString(const VARIANT& v, std::u16string* out);

class CJsonObject : public velk::Dispatch<CJsonObject, IJsonObject>, public CComErrorReport<CLSID_JsonObject> {
 public:
  static const velk::DispatchTable& DispatchMembers();
  ~CJsonObject();

  HRESULT OnStartPage(IUnknown* piUnk) override;
  HRESULT OnEndPage() override;
  HRESULT get_Count(LONG* count) override;
  HRESULT get_Item(const VARIANT& index, VARIANT* value) override;
  HRESULT put_Item(const VARIANT& index, const VARIANT& value) override;
  HRESULT get_PropName(LONG index, BSTR* name) override;
  HRESULT ToString(LONG outputOption, BSTR* text) override;
  HRESULT ToStringFromArray(const VARIANT& objArray, LONG outputOption, BSTR* text) override;
  HRESULT Clear() override;
  HRESULT FromString(BSTR jsonStr, VARIANT* value) override;

  // Stores value under name (a new name at the next position), without the
  // containment check: for trees built from parsed text, which have no cycles.
  void Store(std::u16string name, velk::Variant value);
  // Room for this many members, so that an object filled from parsed text
  // holds no slots it will never use.
  void Reserve(std::size_t members);

 private:
  HRESULT WriteJson(const json5_parser::Value& value, LONG outputOption, BSTR* text);
  // The position of name, or -1.
  int Find(const std::u16string& name) const;

  // An object of few members finds a name by comparing each: most objects
  // read from text are small, and a map node per member would be most of
  // their memory. From this many members on, names_ indexes them all.
  static constexpr std::size_t kIndexFrom = 16;

  CPageIntrinsics page_;
  std::vector<velk::Variant> values_;  // by position
  std::map<std::u16string, int> names_;  // name to position; empty below kIndexFrom members
  std::vector<std::u16string> positions_;  // position to name
};
