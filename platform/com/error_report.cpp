// COM error report: ICreateErrorInfo filled and set on the thread.
#include "platform/com/error_report.h"

#include <string>

#include "platform/com/runtime.h"

namespace velk {

HRESULT ReportComError(const CLSID& clsid, std::u16string_view description, HRESULT hr) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return hr;
  create->SetGUID(clsid);
  LPOLESTR progId = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(clsid, &progId)) && progId != nullptr) {
    create->SetSource(progId);
    CoTaskMemFree(progId);
  }
  try {
    std::u16string text(description);
    create->SetDescription(text.data());
  } catch (...) {
    // Out of memory for the text: the error is still reported, without it.
  }
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info != nullptr) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return hr;
}

}  // namespace velk
