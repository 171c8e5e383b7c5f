// Late-binding driver: natural-order arguments turned into DISPPARAMS.
#include "platform/com/dispatch_driver.h"

#include <cstring>
#include <string>
#include <vector>

namespace velk {

HRESULT DispatchDriver::GetIdOfName(std::u16string_view name, DISPID* id) const {
  if (id == nullptr) return E_POINTER;
  *id = DISPID_UNKNOWN;
  if (!target_) return E_POINTER;
  std::u16string text(name);
  LPOLESTR names[1] = {text.data()};
  return target_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

DispatchResult DispatchDriver::Invoke(DISPID id, WORD flags, std::span<const Variant> args,
                                      const Variant* putValue) const {
  DispatchResult r;
  if (!target_) {
    r.hr = E_POINTER;
    return r;
  }
  // rgvarg holds the arguments last first; a put's value comes first of all.
  // The VARIANTs are shallow copies: Invoke does not own its arguments.
  std::vector<VARIANT> rgvarg;
  rgvarg.reserve(args.size() + 1);
  if (putValue != nullptr) rgvarg.push_back(putValue->get());
  for (std::size_t i = args.size(); i-- > 0;) rgvarg.push_back(args[i].get());
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{rgvarg.empty() ? nullptr : rgvarg.data(), putValue != nullptr ? &named : nullptr,
                    static_cast<UINT>(rgvarg.size()), putValue != nullptr ? 1u : 0u};
  EXCEPINFO excep;
  std::memset(&excep, 0, sizeof(excep));
  VARIANT result;
  VariantInit(&result);
  UINT argErr = ~0u;
  r.hr = target_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, &excep, &argErr);
  r.value = Variant::Adopt(&result);
  if (r.hr == DISP_E_EXCEPTION) {
    if (excep.pfnDeferredFillIn != nullptr) excep.pfnDeferredFillIn(&excep);
    r.excepInfo.wCode = excep.wCode;
    r.excepInfo.scode = excep.scode;
    r.excepInfo.helpContext = excep.dwHelpContext;
  }
  // The texts are owned by the caller of Invoke whatever the answer.
  r.excepInfo.source = Bstr::Attach(excep.bstrSource);
  r.excepInfo.description = Bstr::Attach(excep.bstrDescription);
  r.excepInfo.helpFile = Bstr::Attach(excep.bstrHelpFile);
  r.argErr = argErr;
  return r;
}

DispatchResult DispatchDriver::ByName(std::u16string_view name, WORD flags, std::span<const Variant> args,
                                      const Variant* putValue) const {
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = GetIdOfName(name, &id);
  if (FAILED(hr)) {
    DispatchResult r;
    r.hr = hr;
    return r;
  }
  return Invoke(id, flags, args, putValue);
}

DispatchResult DispatchDriver::Call(std::u16string_view name, std::span<const Variant> args) const {
  return ByName(name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, nullptr);
}

DispatchResult DispatchDriver::Get(std::u16string_view name, std::span<const Variant> args) const {
  return ByName(name, DISPATCH_PROPERTYGET, args, nullptr);
}

DispatchResult DispatchDriver::Put(std::u16string_view name, const Variant& value,
                                   std::span<const Variant> args) const {
  return ByName(name, DISPATCH_PROPERTYPUT, args, &value);
}

DispatchResult DispatchDriver::PutRef(std::u16string_view name, const Variant& value,
                                      std::span<const Variant> args) const {
  return ByName(name, DISPATCH_PROPERTYPUTREF, args, &value);
}

}  // namespace velk
