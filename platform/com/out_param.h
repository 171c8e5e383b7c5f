// Filling a COM member's out-parameter: a null pointer is E_POINTER, a text
// is copied into a new BSTR (E_OUTOFMEMORY when it cannot be), a plain value
// is stored. Used by every property get of the scriptable classes.
#pragma once

#include <string_view>

#include "platform/com/automation.h"

namespace velk {

inline HRESULT CopyText(std::u16string_view text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

template <class T>
HRESULT StoreValue(T value, T* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

}  // namespace velk
