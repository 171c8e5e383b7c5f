// Optional script arguments of the upload objects' methods (Form.Save,
// Form.SaveAs, Blob.SaveToFile): a left-out argument (VT_ERROR /
// DISP_E_PARAMNOTFOUND) reads as empty or false, anything else is coerced as
// Automation coerces it (a failed coercion is the caller's error).
#pragma once

#include <string>

#include "platform/com/dispatch_table.h"
#include "platform/com/ptr.h"

namespace UploadUtil {

inline bool IsMissingArg(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

inline HRESULT OptionalText(const VARIANT& arg, std::u16string* out) {
  out->clear();
  const VARIANT& v = velk::DerefVariant(arg);
  if (IsMissingArg(v)) return S_OK;
  velk::Variant copy(v);
  HRESULT hr = copy.ChangeType(VT_BSTR);
  if (FAILED(hr)) return hr;
  if (copy->bstrVal != nullptr) out->assign(copy->bstrVal, SysStringLen(copy->bstrVal));
  return S_OK;
}

inline HRESULT OptionalBool(const VARIANT& arg, bool* out) {
  *out = false;
  const VARIANT& v = velk::DerefVariant(arg);
  if (IsMissingArg(v)) return S_OK;
  velk::Variant copy(v);
  HRESULT hr = copy.ChangeType(VT_BOOL);
  if (FAILED(hr)) return hr;
  *out = copy->boolVal != VARIANT_FALSE;
  return S_OK;
}

}  // namespace UploadUtil
