// VARIANT life cycle: VariantInit, VariantClear, VariantCopy, VariantCopyInd.
// A VARIANT owns its BSTR, its interface reference and its SAFEARRAY; a
// VT_BYREF VARIANT owns nothing.
#include <cstring>

#include "platform/com/variant_internal.h"

namespace velk::variant_detail {

bool IsValidScalarVt(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_VARIANT:
    case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool IsValidVt(VARTYPE vt) {
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  const VARTYPE base = vt & VT_TYPEMASK;
  if (!IsValidScalarVt(base)) return false;
  if (vt & VT_ARRAY) return base != VT_EMPTY && base != VT_NULL;
  if (vt & VT_BYREF) return base != VT_EMPTY && base != VT_NULL;
  return base != VT_VARIANT;
}

}  // namespace velk::variant_detail

using velk::variant_detail::IsValidVt;

namespace {

std::size_t ByrefSize(VARTYPE base) {
  switch (base) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    default: return 0;
  }
}

BSTR CopyBstr(BSTR s, HRESULT* hr) {
  *hr = S_OK;
  if (!s) return nullptr;
  BSTR d = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
  if (!d) *hr = E_OUTOFMEMORY;
  return d;
}

// Copies an owning (non-BYREF) value into dest, which holds nothing.
HRESULT CopyOwned(VARIANT* dest, const VARIANT* src) {
  HRESULT hr = S_OK;
  if (src->vt & VT_ARRAY) {
    SAFEARRAY* copy = nullptr;
    hr = SafeArrayCopy(src->parray, &copy);
    if (FAILED(hr)) return hr;
    dest->vt = src->vt;
    dest->parray = copy;
    return S_OK;
  }
  switch (src->vt) {
    case VT_DECIMAL:
      std::memcpy(static_cast<void*>(dest), static_cast<const void*>(src), sizeof(VARIANT));
      return S_OK;
    case VT_BSTR: {
      BSTR b = CopyBstr(src->bstrVal, &hr);
      if (FAILED(hr)) return hr;
      dest->vt = VT_BSTR;
      dest->bstrVal = b;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (src->punkVal) src->punkVal->AddRef();
      [[fallthrough]];
    default:
      std::memcpy(static_cast<void*>(dest), static_cast<const void*>(src), sizeof(VARIANT));
      return S_OK;
  }
}

// Copies the value a BYREF VARIANT points to into dest (holding nothing).
HRESULT CopyDereferenced(VARIANT* dest, const VARIANT* src, int depth) {
  const VARTYPE base = src->vt & VT_TYPEMASK;
  if (!src->byref) return E_INVALIDARG;
  if (src->vt & VT_ARRAY) {
    VARIANT tmp;
    VariantInit(&tmp);
    tmp.vt = src->vt & ~VT_BYREF;
    tmp.parray = *src->pparray;
    return CopyOwned(dest, &tmp);
  }
  VARIANT tmp;
  VariantInit(&tmp);
  switch (base) {
    case VT_VARIANT: {
      const VARIANT* inner = src->pvarVal;
      if (inner->vt == (VT_VARIANT | VT_BYREF) || depth > 0) return E_INVALIDARG;
      if (inner->vt & VT_BYREF) return CopyDereferenced(dest, inner, depth + 1);
      if (!IsValidVt(inner->vt)) return DISP_E_BADVARTYPE;
      return CopyOwned(dest, inner);
    }
    case VT_DECIMAL:
      tmp.decVal = *src->pdecVal;
      tmp.vt = VT_DECIMAL;
      break;
    case VT_BSTR: tmp.vt = VT_BSTR; tmp.bstrVal = *src->pbstrVal; break;
    case VT_UNKNOWN:
    case VT_DISPATCH: tmp.vt = base; tmp.punkVal = *src->ppunkVal; break;
    default: {
      const std::size_t n = ByrefSize(base);
      if (!n) return DISP_E_BADVARTYPE;
      tmp.vt = base;
      std::memcpy(&tmp.llVal, src->byref, n);
    }
  }
  return CopyOwned(dest, &tmp);
}

}  // namespace

void VariantInit(VARIANT* pvarg) {
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

HRESULT VariantClear(VARIANT* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  if (!IsValidVt(vt)) return DISP_E_BADVARTYPE;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      HRESULT hr = SafeArrayDestroy(pvarg->parray);
      if (FAILED(hr)) return hr;  // a locked array stays where it is
    } else if (vt == VT_BSTR) {
      SysFreeString(pvarg->bstrVal);
    } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvarg->punkVal) {
      pvarg->punkVal->Release();
    }
  }
  VariantInit(pvarg);
  pvarg->llVal = 0;
  return S_OK;
}

HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if (!IsValidVt(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  VARIANT tmp;
  VariantInit(&tmp);
  HRESULT hr = (pvargSrc->vt & VT_BYREF) ? (std::memcpy(static_cast<void*>(&tmp), static_cast<const void*>(pvargSrc), sizeof(VARIANT)), S_OK)
                                         : CopyOwned(&tmp, pvargSrc);
  if (FAILED(hr)) return hr;
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&tmp);
    return hr;
  }
  std::memcpy(static_cast<void*>(pvargDest), static_cast<const void*>(&tmp), sizeof(VARIANT));
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANT* pvargSrc) {
  if (!pvarDest || !pvargSrc) return E_INVALIDARG;
  if (!(pvargSrc->vt & VT_BYREF)) return VariantCopy(pvarDest, pvargSrc);
  if (!IsValidVt(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  VARIANT tmp;
  VariantInit(&tmp);
  HRESULT hr = CopyDereferenced(&tmp, pvargSrc, 0);
  if (FAILED(hr)) return hr;
  hr = VariantClear(pvarDest);  // may be the source: the value is already copied
  if (FAILED(hr)) {
    VariantClear(&tmp);
    return hr;
  }
  std::memcpy(static_cast<void*>(pvarDest), static_cast<const void*>(&tmp), sizeof(VARIANT));
  return S_OK;
}
