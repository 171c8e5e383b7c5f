#include "library/page_intrinsics.h"

namespace {

// The IID the scripting context answers.
constexpr IID kIID_IScriptingContext{0xD97A6DA0, 0xA868, 0x11CF, {0x83, 0xAE, 0x00, 0xB0, 0xC9, 0x0C, 0x2B, 0xD8}};

}  // namespace

HRESULT CPageIntrinsics::Start(IUnknown* context) {
  End();
  if (context == nullptr) return E_POINTER;
  velk::ComPtr<IDispatch> scripting;
  HRESULT hr = context->QueryInterface(kIID_IScriptingContext, scripting.ReceiveVoid());
  if (FAILED(hr)) return hr;
  const velk::DispatchDriver page(scripting);
  const struct {
    unsigned bit;
    const char16_t* name;
    velk::ComPtr<IDispatch>* slot;
  } intrinsics[] = {{kRequest, u"Request", &request_},
                    {kResponse, u"Response", &response_},
                    {kServer, u"Server", &server_},
                    {kApplication, u"Application", &application_}};
  for (const auto& intrinsic : intrinsics) {
    if ((which_ & intrinsic.bit) != 0 && !UploadUtil::GetDispatch(page, intrinsic.name, intrinsic.slot, &hr)) {
      End();
      return hr;
    }
  }
  started_ = true;
  return S_OK;
}

void CPageIntrinsics::End() {
  started_ = false;
  request_.Reset();
  response_.Reset();
  server_.Reset();
  application_.Reset();
}
