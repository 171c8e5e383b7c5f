// The database field that Form.SaveAsBlob and the Blob object read and write:
// any object that answers the ADO Field interface, reached through its
// vtable (platform/ado/ado_interfaces.h).
#pragma once

#include "platform/ado/ado_interfaces.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/ptr.h"

namespace UploadUtil {

// The Field behind a script argument (VT_BYREF | VT_VARIANT followed): S_OK,
// or E_NOINTERFACE when the argument is not an object answering the Field
// interface.
inline HRESULT AdoFieldOf(const VARIANT& arg, velk::ComPtr<ADOField>* out) {
  const VARIANT& v = velk::DerefVariant(arg);
  IUnknown* object = v.vt == VT_DISPATCH ? static_cast<IUnknown*>(v.pdispVal) : v.vt == VT_UNKNOWN ? v.punkVal : nullptr;
  if (object == nullptr) return E_NOINTERFACE;
  velk::ComPtr<ADOField> field;
  HRESULT hr = object->QueryInterface(IID_AdoField, field.ReceiveVoid());
  if (FAILED(hr) || !field) return E_NOINTERFACE;
  *out = std::move(field);
  return S_OK;
}

}  // namespace UploadUtil
