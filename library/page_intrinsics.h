// The page intrinsics of the objects that live on an ASP page: CPageIntrinsics
// takes the Request, Response, Server and Application objects an object needs
// from the scripting context that OnStartPage receives and keeps them until
// OnEndPage; beside it, raising the page's script time-out and reading server
// variables (request headers are the variables "HTTP_" + name). The upload
// objects (Upload4, UploadSingle, Download) and the JSON and WebUtil objects
// all hold their page this one way.
//
// The intrinsics are used only through IDispatch. Apartment-threaded: an
// object uses its holder on its page's thread, no locks; the functions have
// no state.
#pragma once

#include <string>

#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"

// The intrinsics one object keeps for its page.
class CPageIntrinsics {
 public:
  // Which intrinsics to take (a set of these bits).
  enum Which : unsigned { kRequest = 1, kResponse = 2, kServer = 4, kApplication = 8 };

  explicit CPageIntrinsics(unsigned which = kRequest | kResponse) : which_(which) {}
  CPageIntrinsics(const CPageIntrinsics&) = delete;
  CPageIntrinsics& operator=(const CPageIntrinsics&) = delete;

  // Takes the intrinsics from the scripting context and marks the page
  // started: S_OK, E_POINTER for a null context, or the failing query's or
  // property's HRESULT (E_NOINTERFACE for a property that is no object), and
  // then nothing is kept.
  HRESULT Start(IUnknown* context);
  // Releases the intrinsics and marks the page ended.
  void End();

  bool started() const { return started_; }
  // Null when not kept.
  IDispatch* request() const { return request_.get(); }
  IDispatch* response() const { return response_.get(); }
  IDispatch* server() const { return server_.get(); }
  IDispatch* application() const { return application_.get(); }

 private:
  unsigned which_;
  velk::ComPtr<IDispatch> request_, response_, server_, application_;
  bool started_ = false;
};

namespace UploadUtil {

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
  value->assign(velk::BstrView(r.value->bstrVal));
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
