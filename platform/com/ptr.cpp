// Out-of-line parts of the owning wrappers (ptr.h).
#include "platform/com/ptr.h"

#include <cstring>

#include "platform/com/byte_array_view.h"
#include "platform/win32/utf.h"

namespace velk {

Bstr Bstr::FromUtf8(std::string_view utf8) { return Bstr(std::u16string_view(Utf8ToUtf16(utf8))); }

std::string Bstr::ToUtf8() const { return Utf16ToUtf8(view()); }

HRESULT MakeByteArray(std::span<const BYTE> bytes, VARIANT* out) {
  if (!out) return E_POINTER;
  HRESULT hr = VariantClear(out);
  if (FAILED(hr)) return hr;
  if (bytes.size() > 0x7FFFFFFF) return E_OUTOFMEMORY;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (!psa) return E_OUTOFMEMORY;
  if (!bytes.empty()) std::memcpy(psa->pvData, bytes.data(), bytes.size());
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = psa;
  return S_OK;
}

Variant MakeByteArray(std::span<const BYTE> bytes) {
  Variant v;
  MakeByteArray(bytes, v.Receive());
  return v;
}

ByteArrayView::ByteArrayView(const VARIANT& v) {
  const VARIANT* p = &v;
  if (p->vt == (VT_BYREF | VT_VARIANT)) {
    if (!p->pvarVal) return;
    p = p->pvarVal;
  }
  SAFEARRAY* psa = nullptr;
  const VARTYPE vt = p->vt;
  if (vt == (VT_ARRAY | VT_UI1) || vt == (VT_ARRAY | VT_I1)) psa = p->parray;
  else if ((vt == (VT_BYREF | VT_ARRAY | VT_UI1) || vt == (VT_BYREF | VT_ARRAY | VT_I1)) && p->pparray) psa = *p->pparray;
  else return;
  if (!psa || SafeArrayGetDim(psa) != 1 || SafeArrayGetElemsize(psa) != 1) return;
  LONG lo = 0, hi = -1;
  if (FAILED(SafeArrayGetLBound(psa, 1, &lo)) || FAILED(SafeArrayGetUBound(psa, 1, &hi))) return;
  data_.emplace(psa);
  if (!data_->ok()) {
    data_.reset();
    return;
  }
  const std::int64_t n = std::int64_t{hi} - lo + 1;
  if (n > 0) bytes_ = std::span<const BYTE>(data_->data(), static_cast<std::size_t>(n));
  hr_ = S_OK;
}

HRESULT ReadByteArray(const VARIANT& v, std::vector<BYTE>* out) {
  if (!out) return E_POINTER;
  out->clear();
  const ByteArrayView view(v);
  if (FAILED(view.hr())) return view.hr();
  out->assign(view.bytes().begin(), view.bytes().end());
  return S_OK;
}

}  // namespace velk
