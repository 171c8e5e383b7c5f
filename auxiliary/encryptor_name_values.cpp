#include "auxiliary/encryptor_name_values.h"

#include <map>
#include <string>
#include <vector>

#include "library/error_report.h"
#include "platform/com/dispatch.h"
#include "platform/com/enum_variant.h"
#include "platform/com/object.h"
#include "platform/com/out_param.h"

namespace EncryptorUtil {

namespace {

// {6B0E5E0C-3F1A-4D57-9C1E-8A2D4B7C9E01}: the error source of the list.
constexpr CLSID kListErrorSource{0x6B0E5E0C, 0x3F1A, 0x4D57, {0x9C, 0x1E, 0x8A, 0x2D, 0x4B, 0x7C, 0x9E, 0x01}};
constexpr UINT kIdsBadIndex = 600;

std::u16string_view TextOf(BSTR text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text, SysStringLen(text));
}

std::u16string Lower(std::u16string_view text) {
  std::u16string key(text);
  for (char16_t& c : key)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return key;
}

class CNameValuePair : public velk::Dispatch<CNameValuePair> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CNameValuePair::get_Name>(u"Name", 1),
        velk::PropPut<&CNameValuePair::put_Name>(u"Name", 1),
        velk::PropGet<&CNameValuePair::get_Value>(u"Value", DISPID_VALUE),
        velk::PropPut<&CNameValuePair::put_Value>(u"Value", DISPID_VALUE),
    };
    return table;
  }
  HRESULT get_Name(BSTR* out) { return velk::CopyText(name_, out); }
  HRESULT put_Name(BSTR in) {
    name_ = TextOf(in);
    return S_OK;
  }
  HRESULT get_Value(BSTR* out) { return velk::CopyText(value_, out); }
  HRESULT put_Value(BSTR in) {
    value_ = TextOf(in);
    return S_OK;
  }

 private:
  std::u16string name_, value_;
};

class CNameValuePairs : public velk::Dispatch<CNameValuePairs> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::PropGet<&CNameValuePairs::get_Count>(u"Count", 1),
        velk::PropGet<&CNameValuePairs::get_Item>(u"Item", DISPID_VALUE),
        velk::PropGet<&CNameValuePairs::get__NewEnum>(u"_NewEnum", DISPID_NEWENUM),
        velk::Method<&CNameValuePairs::Add>(u"Add", 2),
    };
    return table;
  }

  HRESULT get_Count(LONG* count) { return velk::StoreValue(static_cast<LONG>(items_.size()), count); }

  HRESULT get_Item(const VARIANT& index, VARIANT* item) {
    if (item == nullptr) return E_POINTER;
    VariantInit(item);
    if (index.vt == VT_BSTR) {
      const auto found = byName_.find(Lower(TextOf(index.bstrVal)));
      if (found != byName_.end()) return VariantCopy(item, items_[found->second].ptr());
      velk::ComPtr<IDispatch> empty;
      const HRESULT hr = velk::ComObject<CNameValuePair>::Create(nullptr, IID_IDispatch, empty.ReceiveVoid());
      if (FAILED(hr)) return hr;
      velk::Variant(empty.get()).Release(item);
      return S_OK;
    }
    LONG position = 0;
    if (index.vt == VT_I4) {
      position = index.lVal;
    } else if (index.vt == VT_I2) {
      position = index.iVal;
    } else {
      return ReportError(kListErrorSource, kIdsBadIndex);
    }
    if (position < 1 || static_cast<std::size_t>(position) > items_.size())
      return ReportError(kListErrorSource, kIdsBadIndex);
    return VariantCopy(item, items_[static_cast<std::size_t>(position - 1)].ptr());
  }

  HRESULT get__NewEnum(IUnknown** out) { return velk::NewEnumVariant(items_, out); }

  HRESULT Add(BSTR name, BSTR value) {
    const std::u16string key = Lower(TextOf(name));
    const auto found = byName_.find(key);
    if (found != byName_.end()) {
      return items_[found->second]->pdispVal == nullptr
                 ? E_UNEXPECTED
                 : static_cast<CNameValuePair*>(items_[found->second]->pdispVal)->put_Value(value);
    }
    velk::ComPtr<IDispatch> pair;
    const HRESULT hr = velk::ComObject<CNameValuePair>::Create(nullptr, IID_IDispatch, pair.ReceiveVoid());
    if (FAILED(hr)) return hr;
    auto* object = static_cast<CNameValuePair*>(pair.get());
    object->put_Name(name);
    object->put_Value(value);
    byName_.emplace(key, items_.size());
    items_.emplace_back(pair.get());
    return S_OK;
  }

 private:
  std::vector<velk::Variant> items_;
  std::map<std::u16string, std::size_t> byName_;
};

}  // namespace

HRESULT CreateNameValueList(velk::ComPtr<IDispatch>* list) {
  list->Reset();
  return velk::ComObject<CNameValuePairs>::Create(nullptr, IID_IDispatch, list->ReceiveVoid());
}

}  // namespace EncryptorUtil
