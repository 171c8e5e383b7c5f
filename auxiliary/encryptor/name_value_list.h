// NameValueList ("VELKUpload4.NameValueCollection") and its items
// NameValueItem ("VELKUpload4.NameValueItem"): an ordered list of name and
// value texts, read by 1-based position or by name without regard to case.
// Items are never removed or reordered; adding a name again (in any case)
// replaces only that item's value. Encryptor packs a whole list into one
// encrypted text and back.
//
// Apartment-threaded: one page thread, no locks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "library/error_report.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "platform/com/types.h"

// {54E8AC12-B64E-4374-9C1F-A4BF6D5E62C0}
inline constexpr CLSID CLSID_NameValueList{0x54E8AC12, 0xB64E, 0x4374, {0x9C, 0x1F, 0xA4, 0xBF, 0x6D, 0x5E, 0x62, 0xC0}};
// {132911D4-DE99-4C9B-9ADA-C5FA58560116}
inline constexpr IID IID_INameValueList{0x132911D4, 0xDE99, 0x4C9B, {0x9A, 0xDA, 0xC5, 0xFA, 0x58, 0x56, 0x01, 0x16}};
// {25A54EAA-113C-44A4-A9BF-E8D0730651D9}
inline constexpr CLSID CLSID_NameValueItem{0x25A54EAA, 0x113C, 0x44A4, {0xA9, 0xBF, 0xE8, 0xD0, 0x73, 0x06, 0x51, 0xD9}};
// {872AD03D-3EF1-4673-AF19-0861A9C2F31D}
inline constexpr IID IID_INameValueItem{0x872AD03D, 0x3EF1, 0x4673, {0xAF, 0x19, 0x08, 0x61, 0xA9, 0xC2, 0xF3, 0x1D}};

struct INameValueItem : IDispatch {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT get_Value(BSTR* value) = 0;
  virtual HRESULT put_Value(BSTR value) = 0;
};

struct INameValueList : IDispatch {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT get_Item(const VARIANT& index, VARIANT* item) = 0;
  virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;
  virtual HRESULT Add(BSTR name, BSTR value) = 0;
};

template <>
inline const IID& iid_of<INameValueItem>() {
  return IID_INameValueItem;
}
template <>
inline const IID& iid_of<INameValueList>() {
  return IID_INameValueList;
}

class CNameValueItem : public velk::Dispatch<CNameValueItem, INameValueItem> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT get_Name(BSTR* name) override;
  HRESULT put_Name(BSTR name) override;
  HRESULT get_Value(BSTR* value) override;
  HRESULT put_Value(BSTR value) override;

  const std::u16string& name() const { return name_; }
  const std::u16string& value() const { return value_; }
  void SetValue(std::u16string_view value) { value_ = value; }

 private:
  std::u16string name_;
  std::u16string value_;
};

class CNameValueList : public velk::Dispatch<CNameValueList, INameValueList>,
                       public CComErrorReport<CLSID_NameValueList> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT get_Count(LONG* count) override;
  HRESULT get_Item(const VARIANT& index, VARIANT* item) override;
  HRESULT get__NewEnum(IUnknown** enumerator) override;
  HRESULT Add(BSTR name, BSTR value) override;

  // The items in list order (for Encryptor).
  std::size_t size() const { return items_.size(); }
  const CNameValueItem& at(std::size_t i) const { return *items_[i]; }
  HRESULT Add(std::u16string_view name, std::u16string_view value);

 private:
  std::vector<velk::ComPtr<velk::ComObject<CNameValueItem>>> items_;
  std::map<std::u16string, int> index_;  // lower-cased name to position
};
