#include "image/image_param.h"

#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/automation.h"
#include "platform/com/dispatch.h"

namespace {

std::u16string LowerCased(BSTR text) {
  std::u16string result(velk::BstrView(text));
  for (char16_t& c : result) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return result;
}

class CImageParam : public velk::Dispatch<CImageParam, IImageParam> {
 public:
  static const velk::DispatchTable& DispatchMembers() {
    static const velk::DispatchTable table{
        velk::Method<&CImageParam::Add>(u"Add", 1),
        velk::Method<&CImageParam::GetValue>(u"GetValue", 2),
        velk::Method<&CImageParam::Reset>(u"Reset", 3),
    };
    return table;
  }

  HRESULT Add(BSTR paramName, VARIANT paramValue) override {
    try {
      Entry entry;
      entry.name = LowerCased(paramName);
      // A script variable arrives by reference: keep the value itself, never
      // a pointer into the caller's variable.
      HRESULT hr = VariantCopyInd(entry.value.Receive(), &velk::DerefVariant(paramValue));
      if (FAILED(hr)) return hr;
      entries_.push_back(std::move(entry));
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT GetValue(BSTR paramName, VARIANT* pRetVal) override {
    if (pRetVal == nullptr) return E_POINTER;
    VariantInit(pRetVal);
    if (paramName != nullptr) {
      const std::u16string_view name = velk::BstrView(paramName);
      for (const Entry& entry : entries_) {
        if (entry.name == name) return VariantCopy(pRetVal, entry.value.ptr());
      }
    }
    pRetVal->vt = VT_NULL;
    return S_OK;
  }

  HRESULT Reset() override {
    entries_.clear();
    return S_OK;
  }

 private:
  struct Entry {
    std::u16string name;
    velk::Variant value;
  };
  std::vector<Entry> entries_;
};

}  // namespace

HRESULT CreateImageParam(IUnknown* outer, REFIID riid, void** ppv) {
  return velk::ComObject<CImageParam>::Create(outer, riid, ppv);
}
