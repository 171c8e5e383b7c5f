// SAFEARRAY: descriptor, element storage, bounds, locking and element access.
//
// Dimension order (the one thing easy to get wrong):
// - SafeArrayCreate takes rgsabound leftmost dimension first (as a caller
//   writes `Dim a(2, 5)`), and the descriptor stores them reversed, rightmost
//   first, as Automation lays them out. SafeArrayGetLBound/GetUBound(nDim) count
//   from the leftmost dimension, 1-based.
// - Index arrays of Get/Put/PtrOfIndex are leftmost first.
// - Elements are stored with the leftmost index varying fastest.
// - SafeArrayRedim changes the rightmost dimension (rgsabound[0] of the
//   descriptor), the one whose elements lie at the end of the storage.
//
// Each array is one block: a 16-byte prefix holding the VARTYPE, then the
// descriptor. The data is a separate block, so Redim can reallocate it. Arrays of
// BSTR, VARIANT, IUnknown* and IDispatch* own their contents: Destroy frees them,
// Copy duplicates them (strings copied, interfaces AddRef'd).
#include <cstdlib>
#include <cstring>

#include "platform/com/automation.h"

namespace {

constexpr std::size_t kPrefix = 16;
// Arrays are bounded like the 32-bit sizes Automation works with.
constexpr std::uint64_t kMaxDataBytes = 0x7FFFFFFF;

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
  }
}

USHORT FeatureOf(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return FADF_BSTR;
    case VT_UNKNOWN: return FADF_UNKNOWN;
    case VT_DISPATCH: return FADF_DISPATCH;
    case VT_VARIANT: return FADF_VARIANT;
    default: return 0;
  }
}

std::size_t DescriptorSize(UINT cDims) { return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND); }

VARTYPE* VtSlot(SAFEARRAY* psa) {
  return reinterpret_cast<VARTYPE*>(reinterpret_cast<unsigned char*>(psa) - kPrefix);
}

VARTYPE VtOf(SAFEARRAY* psa) {
  if (psa->fFeatures & FADF_HAVEVARTYPE) return *VtSlot(psa);
  if (psa->fFeatures & FADF_BSTR) return VT_BSTR;
  if (psa->fFeatures & FADF_UNKNOWN) return VT_UNKNOWN;
  if (psa->fFeatures & FADF_DISPATCH) return VT_DISPATCH;
  if (psa->fFeatures & FADF_VARIANT) return VT_VARIANT;
  return VT_EMPTY;
}

std::uint64_t ElementCount(const SAFEARRAY* psa) {
  std::uint64_t n = 1;
  for (UINT i = 0; i < psa->cDims; ++i) {
    n *= psa->rgsabound[i].cElements;
    if (n > kMaxDataBytes) return kMaxDataBytes + 1;
  }
  return n;
}

// Allocates the descriptor (with its VARTYPE prefix); bounds are left to the caller.
SAFEARRAY* AllocDescriptor(VARTYPE vt, UINT cDims) {
  auto* block = static_cast<unsigned char*>(std::calloc(1, kPrefix + DescriptorSize(cDims)));
  if (!block) return nullptr;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
  *VtSlot(psa) = vt;
  psa->cDims = static_cast<USHORT>(cDims);
  psa->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | FeatureOf(vt));
  psa->cbElements = ElementSize(vt);
  return psa;
}

void FreeDescriptor(SAFEARRAY* psa) { std::free(reinterpret_cast<unsigned char*>(psa) - kPrefix); }

// Zeroed storage (null BSTRs and interfaces, VT_EMPTY variants); never null on success.
void* AllocData(std::uint64_t bytes) { return std::calloc(1, bytes ? static_cast<std::size_t>(bytes) : 1); }

void ClearElements(VARTYPE vt, void* data, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t i = first; i < first + count; ++i) {
    switch (vt) {
      case VT_BSTR: {
        auto& b = static_cast<BSTR*>(data)[i];
        SysFreeString(b);
        b = nullptr;
        break;
      }
      case VT_UNKNOWN:
      case VT_DISPATCH: {
        auto& p = static_cast<IUnknown**>(data)[i];
        if (p) p->Release();
        p = nullptr;
        break;
      }
      case VT_VARIANT:
        VariantClear(&static_cast<VARIANT*>(data)[i]);
        break;
      default:
        return;
    }
  }
}

// Copies count elements from src into zeroed dst, duplicating owned contents.
HRESULT CopyElements(VARTYPE vt, ULONG cb, const void* src, void* dst, std::uint64_t count) {
  switch (vt) {
    case VT_BSTR:
      for (std::uint64_t i = 0; i < count; ++i) {
        BSTR s = static_cast<const BSTR*>(src)[i];
        if (!s) continue;
        BSTR d = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
        if (!d) return E_OUTOFMEMORY;
        static_cast<BSTR*>(dst)[i] = d;
      }
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      for (std::uint64_t i = 0; i < count; ++i) {
        IUnknown* p = static_cast<IUnknown* const*>(src)[i];
        if (p) p->AddRef();
        static_cast<IUnknown**>(dst)[i] = p;
      }
      return S_OK;
    case VT_VARIANT:
      for (std::uint64_t i = 0; i < count; ++i) {
        HRESULT hr = VariantCopy(&static_cast<VARIANT*>(dst)[i], &static_cast<const VARIANT*>(src)[i]);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    default:
      std::memcpy(dst, src, static_cast<std::size_t>(count * cb));
      return S_OK;
  }
}

// Offset (in elements) of the element at rgIndices (leftmost first), or DISP_E_BADINDEX.
HRESULT OffsetOf(SAFEARRAY* psa, const LONG* rgIndices, std::uint64_t* offset) {
  std::uint64_t off = 0, stride = 1;
  for (UINT d = 0; d < psa->cDims; ++d) {  // d: 0 = leftmost
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
    const std::int64_t rel = std::int64_t{rgIndices[d]} - b.lLbound;
    if (rel < 0 || rel >= std::int64_t{b.cElements}) return DISP_E_BADINDEX;
    off += static_cast<std::uint64_t>(rel) * stride;
    stride *= b.cElements;
  }
  *offset = off;
  return S_OK;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) {
  if (cDims == 0 || cDims > 0xFFFF || !rgsabound || ElementSize(vt) == 0) return nullptr;
  SAFEARRAY* psa = AllocDescriptor(vt, cDims);
  if (!psa) return nullptr;
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
  const std::uint64_t count = ElementCount(psa);
  if (count > kMaxDataBytes || count * psa->cbElements > kMaxDataBytes ||
      !(psa->pvData = AllocData(count * psa->cbElements))) {
    FreeDescriptor(psa);
    return nullptr;
  }
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND b{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  if (psa->pvData) ClearElements(VtOf(psa), psa->pvData, 0, ElementCount(psa));
  // A descriptor or data block that lives on the stack, in static storage or
  // inside another structure belongs to its owner: only the contents are freed.
  if (psa->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED)) return S_OK;
  std::free(psa->pvData);
  FreeDescriptor(psa);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  const VARTYPE vt = VtOf(psa);
  SAFEARRAY* copy = AllocDescriptor(vt, psa->cDims);
  if (!copy) return E_OUTOFMEMORY;
  copy->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | FeatureOf(vt));
  copy->cbElements = psa->cbElements;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  const std::uint64_t count = ElementCount(psa);
  copy->pvData = AllocData(count * copy->cbElements);
  if (!copy->pvData) {
    FreeDescriptor(copy);
    return E_OUTOFMEMORY;
  }
  HRESULT hr = psa->pvData ? CopyElements(vt, psa->cbElements, psa->pvData, copy->pvData, count) : S_OK;
  if (FAILED(hr)) {
    SafeArrayDestroy(copy);
    return hr;
  }
  *ppsaOut = copy;
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  *pvt = VtOf(psa);
  return *pvt == VT_EMPTY ? E_INVALIDARG : S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(std::int64_t{b.lLbound} + b.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks >= 0xFFFF) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData) {
  if (!psa || !rgIndices || !ppvData) return E_INVALIDARG;
  std::uint64_t off;
  HRESULT hr = OffsetOf(psa, rgIndices, &off);
  if (FAILED(hr)) return hr;
  *ppvData = static_cast<unsigned char*>(psa->pvData) + off * psa->cbElements;
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices || !pv) return E_INVALIDARG;
  void* elem;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &elem);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = VtOf(psa);
  if (vt == VT_VARIANT) VariantInit(static_cast<VARIANT*>(pv));  // the out slot is taken as uninitialised
  else if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) *static_cast<void**>(pv) = nullptr;
  SafeArrayLock(psa);
  hr = CopyElements(vt, psa->cbElements, elem, pv, 1);
  SafeArrayUnlock(psa);
  return hr;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  void* elem;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &elem);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = VtOf(psa);
  SafeArrayLock(psa);
  switch (vt) {
    case VT_BSTR: {  // pv is the BSTR itself
      BSTR src = static_cast<BSTR>(const_cast<void*>(pv));
      BSTR copy = nullptr;
      if (src && !(copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src)))) {
        hr = E_OUTOFMEMORY;
        break;
      }
      SysFreeString(*static_cast<BSTR*>(elem));
      *static_cast<BSTR*>(elem) = copy;
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {  // pv is the interface pointer itself
      auto* p = static_cast<IUnknown*>(const_cast<void*>(pv));
      if (p) p->AddRef();
      auto& slot = *static_cast<IUnknown**>(elem);
      if (slot) slot->Release();
      slot = p;
      break;
    }
    case VT_VARIANT:
      if (!pv) {
        hr = E_INVALIDARG;
        break;
      }
      hr = VariantCopy(static_cast<VARIANT*>(elem), static_cast<const VARIANT*>(pv));
      break;
    default:
      if (!pv) {
        hr = E_INVALIDARG;
        break;
      }
      std::memcpy(elem, pv, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew) {
  if (!psa || !psaboundNew) return E_INVALIDARG;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  if (psa->fFeatures & (FADF_FIXEDSIZE | FADF_STATIC | FADF_EMBEDDED | FADF_AUTO)) return E_INVALIDARG;
  const std::uint64_t oldCount = ElementCount(psa);
  std::uint64_t slice = 1;  // elements per step of the rightmost index
  for (UINT i = 1; i < psa->cDims; ++i) slice *= psa->rgsabound[i].cElements;
  const std::uint64_t newCount = slice * psaboundNew->cElements;
  if (newCount > kMaxDataBytes || newCount * psa->cbElements > kMaxDataBytes) return E_OUTOFMEMORY;
  const VARTYPE vt = VtOf(psa);
  if (newCount < oldCount) ClearElements(vt, psa->pvData, newCount, oldCount - newCount);
  if (newCount != oldCount) {
    const std::size_t bytes = static_cast<std::size_t>(newCount * psa->cbElements);
    void* data = std::realloc(psa->pvData, bytes ? bytes : 1);
    if (!data) {
      if (newCount > oldCount) return E_OUTOFMEMORY;
      data = psa->pvData;  // a failed shrink keeps the larger block
    }
    if (newCount > oldCount)
      std::memset(static_cast<unsigned char*>(data) + oldCount * psa->cbElements, 0,
                  static_cast<std::size_t>((newCount - oldCount) * psa->cbElements));
    psa->pvData = data;
  }
  psa->rgsabound[0] = *psaboundNew;
  return S_OK;
}
