#include "library/page_hooks.h"

#include "platform/com/dispatch_driver.h"

namespace {

// The IID the scripting context answers.
constexpr IID kIID_IScriptingContext{0xD97A6DA0, 0xA868, 0x11CF, {0x83, 0xAE, 0x00, 0xB0, 0xC9, 0x0C, 0x2B, 0xD8}};

HRESULT GetIntrinsic(const velk::DispatchDriver& page, const char16_t* name, velk::ComPtr<IDispatch>* out) {
  velk::DispatchResult r = page.Get(name);
  if (!r.ok()) return r.hr;
  if (r.value.type() != VT_DISPATCH || r.value->pdispVal == nullptr) return E_NOINTERFACE;
  out->Reset(r.value->pdispVal);
  return S_OK;
}

}  // namespace

HRESULT CPageHooks::Start(IUnknown* context) {
  if (context == nullptr) return E_POINTER;
  velk::ComPtr<IDispatch> scripting;
  HRESULT hr = context->QueryInterface(kIID_IScriptingContext, scripting.ReceiveVoid());
  if (FAILED(hr)) return hr;
  const velk::DispatchDriver page(scripting);
  velk::ComPtr<IDispatch> request;
  velk::ComPtr<IDispatch> response;
  if (FAILED(hr = GetIntrinsic(page, u"Request", &request)) || FAILED(hr = GetIntrinsic(page, u"Response", &response)))
    return hr;
  request_ = std::move(request);
  response_ = std::move(response);
  started_ = true;
  return S_OK;
}

void CPageHooks::End() {
  started_ = false;
  request_.Reset();
  response_.Reset();
}
