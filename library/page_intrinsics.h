// The page intrinsics of the upload objects that live on an ASP page
// (Upload4, UploadSingle, Download): taking Request, Response and Server from
// the scripting context that OnStartPage receives, raising the page's script
// time-out, and reading server variables (request headers are the variables
// "HTTP_" + name).
//
// The intrinsics are used only through IDispatch. Functions without state;
// callers use them on their page's thread.
#pragma once

#include <string>

#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"

namespace UploadUtil {

// The IID the scripting context answers (OnStartPage checks for it).
inline constexpr IID kIID_IScriptingContext{
    0xD97A6DA0, 0xA868, 0x11CF, {0x83, 0xAE, 0x00, 0xB0, 0xC9, 0x0C, 0x2B, 0xD8}};

// A page's script time-out at or below this many seconds is raised.
inline constexpr int kScriptTimeoutFloor = 90;

// The object property `name` of from; false with *hr set when it cannot be
// read or is no object.
inline bool GetDispatch(const velk::DispatchDriver& from, const char16_t* name, velk::ComPtr<IDispatch>* out,
                        HRESULT* hr) {
  velk::DispatchResult r = from.Get(name);
  if (!r.ok()) {
    *hr = r.hr;
    return false;
  }
  if (r.value.type() != VT_DISPATCH || r.value->pdispVal == nullptr) {
    *hr = E_NOINTERFACE;
    return false;
  }
  out->Reset(r.value->pdispVal);
  return true;
}

// The scripting context's Request, Response and Server; S_OK, or the failure
// (then all three are empty).
inline HRESULT TakePageIntrinsics(IUnknown* context, velk::ComPtr<IDispatch>* request,
                                  velk::ComPtr<IDispatch>* response, velk::ComPtr<IDispatch>* server) {
  if (context == nullptr) return E_POINTER;
  velk::ComPtr<IDispatch> scripting;
  HRESULT hr = context->QueryInterface(kIID_IScriptingContext, scripting.ReceiveVoid());
  if (FAILED(hr)) return hr;
  const velk::DispatchDriver page(scripting);
  if (!GetDispatch(page, u"Request", request, &hr) || !GetDispatch(page, u"Response", response, &hr) ||
      !GetDispatch(page, u"Server", server, &hr)) {
    request->Reset();
    response->Reset();
    server->Reset();
    return hr;
  }
  return S_OK;
}

// Server.ScriptTimeout = seconds when it is kScriptTimeoutFloor or less.
inline void RaiseScriptTimeout(IDispatch* server, int seconds) {
  const velk::DispatchDriver driver(server);
  velk::DispatchResult timeout = driver.Get(u"ScriptTimeout");
  if (timeout.ok() && SUCCEEDED(timeout.value.ChangeType(VT_I4)) && timeout.value->lVal <= kScriptTimeoutFloor)
    driver.Put(u"ScriptTimeout", velk::Variant(seconds));
}

// The server variable `name` of a ServerVariables collection as text (empty
// when the request has none); false when it cannot be read at all.
inline bool ServerVariable(IDispatch* variables, const char16_t* name, std::u16string* value) {
  value->clear();
  velk::DispatchResult r = velk::DispatchDriver(variables).Get(u"Item", {velk::Variant(name)});
  if (!r.ok()) return false;
  if (r.value.type() == VT_EMPTY || r.value.type() == VT_NULL) return true;
  if (FAILED(r.value.ChangeType(VT_BSTR))) return false;
  if (r.value->bstrVal != nullptr) value->assign(r.value->bstrVal, SysStringLen(r.value->bstrVal));
  return true;
}

// The server variable `name` read through Request.ServerVariables; empty when
// it is missing or cannot be read.
inline std::u16string RequestVariable(IDispatch* request, const std::u16string& name) {
  velk::ComPtr<IDispatch> variables;
  HRESULT hr = S_OK;
  std::u16string value;
  if (request == nullptr || !GetDispatch(velk::DispatchDriver(request), u"ServerVariables", &variables, &hr))
    return value;
  ServerVariable(variables.get(), name.c_str(), &value);
  return value;
}

}  // namespace UploadUtil
