// IDispatch behaviour of a dispatch table: member lookup, argument checks,
// coercion helpers, error information to EXCEPINFO, and the forwarding of
// extra arguments of a property get to the default member of its result.
#include "platform/com/dispatch_table.h"

#include <cstring>
#include <new>

#include "platform/com/automation.h"
#include "platform/com/runtime.h"

namespace velk {

namespace {

constexpr UINT kNoArg = ~0u;

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameNameNoCase(const char16_t* a, const char16_t* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
  }
  return *a == *b;
}

// A result type that can hold an object with a default member.
bool CanHoldObject(VARTYPE vt) { return vt == VT_VARIANT || vt == VT_DISPATCH || vt == VT_UNKNOWN; }

// Moves the thread's error information (if any) into *excepInfo. Returns
// false when there is none.
bool TakeErrorInfo(HRESULT hr, EXCEPINFO* excepInfo) {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return false;
  if (excepInfo == nullptr) {
    // Nobody asks for it here: leave it for the caller's GetErrorInfo.
    SetErrorInfo(0, info);
    info->Release();
    return false;
  }
  std::memset(excepInfo, 0, sizeof(*excepInfo));
  info->GetSource(&excepInfo->bstrSource);
  info->GetDescription(&excepInfo->bstrDescription);
  info->GetHelpFile(&excepInfo->bstrHelpFile);
  info->GetHelpContext(&excepInfo->dwHelpContext);
  excepInfo->scode = hr;
  info->Release();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// DefaultValue

HRESULT DefaultValue::ToVariant(VARIANT* out) const {
  VariantInit(out);
  switch (vt_) {
    case VT_I4:
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(i_);
      return S_OK;
    case VT_I8:
      out->vt = VT_I8;
      out->llVal = i_;
      return S_OK;
    case VT_R8:
      out->vt = VT_R8;
      out->dblVal = d_;
      return S_OK;
    case VT_BOOL:
      out->vt = VT_BOOL;
      out->boolVal = static_cast<VARIANT_BOOL>(i_);
      return S_OK;
    case VT_BSTR:
      out->bstrVal = SysAllocString(s_);
      if (out->bstrVal == nullptr && s_ != nullptr) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      return S_OK;
    default:
      out->vt = VT_ERROR;
      out->scode = DISP_E_PARAMNOTFOUND;
      return S_OK;
  }
}

const VARIANT& DerefVariant(const VARIANT& v) {
  static const VARIANT kEmpty = [] {
    VARIANT e;
    VariantInit(&e);
    return e;
  }();
  const VARIANT* p = &v;
  for (int depth = 0; p->vt == (VT_BYREF | VT_VARIANT); ++depth) {
    if (p->pvarVal == nullptr || depth > 8) return kEmpty;
    p = p->pvarVal;
  }
  return *p;
}

// ---------------------------------------------------------------------------
// Coercion helpers of the adapters

namespace dispatch_detail {

bool IsMissing(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

HRESULT CoerceArg(const VARIANT* arg, VARTYPE vt, VARIANT* holder, const VARIANT** used) {
  *used = nullptr;
  // A reference to a VARIANT is followed without copying; other references
  // are copied out.
  const VARIANT* v = arg;
  for (int depth = 0; v->vt == (VT_BYREF | VT_VARIANT); ++depth) {
    if (v->pvarVal == nullptr || depth > 8) return DISP_E_TYPEMISMATCH;
    v = v->pvarVal;
  }
  if ((v->vt & VT_BYREF) != 0) {
    HRESULT hr = VariantCopyInd(holder, v);
    if (FAILED(hr)) return hr;
    v = holder;
  }
  if (vt == VT_VARIANT || v->vt == vt) {
    *used = v;
    return S_OK;
  }
  HRESULT hr = VariantChangeType(holder, v, 0, vt);
  if (FAILED(hr)) return hr;
  *used = holder;
  return S_OK;
}

LONGLONG ReadInteger(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1:
      return v.cVal;
    case VT_UI1:
      return v.bVal;
    case VT_I2:
    case VT_BOOL:
      return v.iVal;
    case VT_UI2:
      return v.uiVal;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      return v.lVal;
    case VT_UI4:
    case VT_UINT:
      return v.ulVal;
    case VT_I8:
      return v.llVal;
    case VT_UI8:
      return static_cast<LONGLONG>(v.ullVal);
    case VT_CY:
      return v.cyVal.int64;
    case VT_R4:
      return static_cast<LONGLONG>(v.fltVal);
    case VT_R8:
    case VT_DATE:
      return static_cast<LONGLONG>(v.dblVal);
    default:
      return 0;
  }
}

double ReadReal(const VARIANT& v) {
  switch (v.vt) {
    case VT_R4:
      return v.fltVal;
    case VT_R8:
    case VT_DATE:
      return v.dblVal;
    case VT_CY:
      return static_cast<double>(v.cyVal.int64) / 10000.0;
    case VT_UI8:
      return static_cast<double>(v.ullVal);
    default:
      return static_cast<double>(ReadInteger(v));
  }
}

void StoreInteger(VARIANT* out, VARTYPE vt, LONGLONG value) {
  out->vt = vt;
  switch (vt) {
    case VT_I1:
      out->cVal = static_cast<CHAR>(value);
      break;
    case VT_UI1:
      out->bVal = static_cast<BYTE>(value);
      break;
    case VT_I2:
    case VT_BOOL:
      out->iVal = static_cast<SHORT>(value);
      break;
    case VT_UI2:
      out->uiVal = static_cast<USHORT>(value);
      break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      out->lVal = static_cast<LONG>(value);
      break;
    case VT_UI4:
    case VT_UINT:
      out->ulVal = static_cast<ULONG>(value);
      break;
    case VT_I8:
      out->llVal = value;
      break;
    case VT_UI8:
      out->ullVal = static_cast<ULONGLONG>(value);
      break;
    case VT_CY:
      out->cyVal.int64 = value;
      break;
    case VT_R4:
      out->fltVal = static_cast<float>(value);
      break;
    case VT_R8:
    case VT_DATE:
      out->dblVal = static_cast<double>(value);
      break;
    default:
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(value);
      break;
  }
}

void StoreReal(VARIANT* out, VARTYPE vt, double value) {
  switch (vt) {
    case VT_R4:
      out->vt = VT_R4;
      out->fltVal = static_cast<float>(value);
      break;
    case VT_DATE:
      out->vt = VT_DATE;
      out->dblVal = value;
      break;
    default:
      out->vt = VT_R8;
      out->dblVal = value;
      break;
  }
}

void ClearHolder(VARIANT* holder) { VariantClear(holder); }
void InitHolder(VARIANT* holder) { VariantInit(holder); }
void FreeBstr(BSTR b) { SysFreeString(b); }

}  // namespace dispatch_detail

// ---------------------------------------------------------------------------
// DispatchTable

DispatchTable::DispatchTable(std::initializer_list<DispatchMember> members) : members_(members) {}

const DispatchMember* DispatchTable::Find(DISPID id, MemberKind kind) const {
  for (const DispatchMember& m : members_) {
    if (m.dispid == id && m.kind == kind) return &m;
  }
  return nullptr;
}

const char16_t* DispatchTable::NameOf(DISPID id) const {
  for (const DispatchMember& m : members_) {
    if (m.dispid == id) return m.name;
  }
  return nullptr;
}

HRESULT DispatchTable::GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const {
  if (count == 0) return S_OK;
  if (names == nullptr || ids == nullptr) return E_POINTER;
  HRESULT hr = S_OK;
  ids[0] = DISPID_UNKNOWN;
  if (names[0] != nullptr) {
    for (const DispatchMember& m : members_) {
      if (SameNameNoCase(m.name, names[0])) {
        ids[0] = m.dispid;
        break;
      }
    }
  }
  if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  for (UINT i = 1; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT DispatchTable::Invoke(IDispatch* self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* excepInfo, UINT* argErr) const {
  if (params == nullptr) return E_INVALIDARG;
  if (params->cArgs > 0 && params->rgvarg == nullptr) return E_INVALIDARG;
  if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  if (result != nullptr) VariantInit(result);

  // --- which member -------------------------------------------------------
  const DispatchMember* m = nullptr;
  bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (put) {
    if ((flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) != 0) return E_INVALIDARG;
    bool wantRef = (flags & DISPATCH_PROPERTYPUTREF) != 0 && (flags & DISPATCH_PROPERTYPUT) == 0;
    m = Find(id, wantRef ? MemberKind::PutRef : MemberKind::Put);
    if (m == nullptr) m = Find(id, wantRef ? MemberKind::Put : MemberKind::PutRef);
  } else {
    if ((flags & DISPATCH_METHOD) != 0) m = Find(id, MemberKind::Method);
    if (m == nullptr && (flags & DISPATCH_PROPERTYGET) != 0) m = Find(id, MemberKind::Get);
  }
  if (m == nullptr) return DISP_E_MEMBERNOTFOUND;

  // --- named arguments: only the value of a put ---------------------------
  UINT cArgs = params->cArgs;
  if (put) {
    if (params->cNamedArgs == 0) return DISP_E_PARAMNOTFOUND;
    if (params->cNamedArgs != 1 || params->rgdispidNamedArgs == nullptr ||
        params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_NONAMEDARGS;
  } else if (params->cNamedArgs != 0) {
    return DISP_E_NONAMEDARGS;
  }
  UINT given = cArgs - params->cNamedArgs;  // positional arguments
  UINT takes = static_cast<UINT>(m->ArgCount());
  UINT required = takes - m->cOptional;

  UINT forwarded = 0;
  if (given > takes) {
    if (m->kind != MemberKind::Get || !CanHoldObject(m->vtResult)) return DISP_E_BADPARAMCOUNT;
    forwarded = given - takes;
  }
  if (given < required) return DISP_E_BADPARAMCOUNT;

  // --- arguments in natural order -----------------------------------------
  const VARIANT* args[kMaxDispatchParams + 1] = {};
  UINT argIndex[kMaxDispatchParams + 1];  // position of each in rgvarg (kNoArg: a default)
  VARIANT defaults[kMaxDispatchParams];
  static const VARIANT kMissing = [] {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
  }();
  for (UINT i = 0; i < takes; ++i) VariantInit(&defaults[i]);
  struct DefaultsCleanup {
    VARIANT* v;
    UINT count;
    ~DefaultsCleanup() {
      for (UINT i = 0; i < count; ++i) VariantClear(&v[i]);
    }
  } cleanup{defaults, takes};

  for (UINT i = 0; i < takes; ++i) {
    const VARIANT* a = nullptr;
    if (i < given) {
      argIndex[i] = cArgs - 1 - i;
      a = &params->rgvarg[argIndex[i]];
      if (dispatch_detail::IsMissing(*a)) {
        if (i < required) {
          if (argErr != nullptr) *argErr = argIndex[i];
          return DISP_E_PARAMNOTOPTIONAL;
        }
        a = nullptr;
      }
    } else {
      argIndex[i] = kNoArg;
    }
    if (a == nullptr) {
      if (m->defaults[i].declared()) {
        HRESULT hr = m->defaults[i].ToVariant(&defaults[i]);
        if (FAILED(hr)) return hr;
        a = &defaults[i];
      } else {
        a = &kMissing;
      }
    }
    args[i] = a;
  }
  if (put) {
    args[takes] = &params->rgvarg[0];
    argIndex[takes] = 0;
  }

  // --- the call -----------------------------------------------------------
  // Error information left from an earlier call must not be taken for this one's.
  SetErrorInfo(0, nullptr);
  VARIANT got;
  VariantInit(&got);
  VARIANT* target = forwarded > 0 ? &got : result;
  UINT failed = kNoArg;
  HRESULT hr;
  try {
    hr = m->invoker(self, args, m->vtParams, target, m->vtResult, &failed);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_UNEXPECTED;
  }

  if (failed != kNoArg) {
    // The argument could not be coerced to the parameter's type.
    VariantClear(&got);
    if (argErr != nullptr && failed < kMaxDispatchParams + 1 && argIndex[failed] != kNoArg) *argErr = argIndex[failed];
    return hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) {
    VariantClear(&got);
    if (TakeErrorInfo(hr, excepInfo)) return DISP_E_EXCEPTION;
    return hr;
  }
  if (forwarded == 0) return hr;

  // --- extra arguments go to the default member of the result --------------
  // They are the last ones in natural order, i.e. the first `forwarded` of rgvarg.
  VARIANT* obj = &got;
  while (obj->vt == (VT_BYREF | VT_VARIANT) && obj->pvarVal != nullptr) obj = obj->pvarVal;
  IDispatch* next = nullptr;
  if (obj->vt == VT_DISPATCH && obj->pdispVal != nullptr) {
    next = obj->pdispVal;
    next->AddRef();
  } else if (obj->vt == VT_UNKNOWN && obj->punkVal != nullptr) {
    obj->punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&next));
  }
  VariantClear(&got);
  if (next == nullptr) return DISP_E_NOTACOLLECTION;
  DISPPARAMS rest{params->rgvarg, nullptr, forwarded, 0};
  hr = next->Invoke(DISPID_VALUE, IID_NULL, 0, flags, &rest, result, excepInfo, argErr);
  next->Release();
  return hr;
}

}  // namespace velk
