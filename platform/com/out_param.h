// Filling a COM member's out-parameters: a null pointer is E_POINTER, a text
// is copied into a new BSTR (E_OUTOFMEMORY when it cannot be), a plain value
// is stored. Used by every property get of the scriptable classes. Also the
// one way a method writes a result into a VARIANT argument a script passed
// by reference.
#pragma once

#include <string_view>
#include <utility>

#include "platform/com/automation.h"
#include "platform/com/ptr.h"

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

// The variable a VARIANT argument stands for: followed through VT_BYREF |
// VT_VARIANT references (a few levels at most); the argument itself when it
// is a value; null for a null pointer or a null reference.
inline VARIANT* ReferencedVariant(VARIANT* argument) {
  constexpr int kMaxDepth = 8;
  for (int depth = 0; argument != nullptr && argument->vt == (VT_BYREF | VT_VARIANT); ++depth) {
    argument = depth < kMaxDepth ? argument->pvarVal : nullptr;
  }
  return argument;
}

// Stores value into the out VARIANT *out after clearing what it held; a null
// pointer, or a value that cannot be cleared, is left alone.
inline void StoreOutVariant(VARIANT* out, Variant value) {
  if (out == nullptr || FAILED(VariantClear(out))) return;
  value.Release(out);
}

}  // namespace velk
