// VariantChangeType(Ex): the Automation coercion rules (see automation.h for the
// table of what converts to what). The source is first dereferenced (VT_BYREF)
// and, for VT_DISPATCH, replaced by the object's default value; it is then read
// into one of a few value kinds (integer, real, exact decimal, text, ...) and
// written out as the target type with its range checks.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/com/variant_internal.h"
#include "platform/com/ptr.h"

namespace {

using namespace velk::variant_detail;

// How deep a chain of default values (an object whose default value is an
// object ...) is followed before the conversion gives up.
constexpr int kMaxDefaultValueDepth = 8;

struct Value {
  enum Kind { kEmpty, kNull, kInt, kBool, kReal, kFloat, kDate, kDec, kStr, kError, kUnknown, kDispatch } kind = kEmpty;
  __int128 i = 0;  // kInt, kBool (0 or -1)
  double d = 0;    // kReal, kFloat, kDate
  DecNum dec;      // kDec (CY, DECIMAL)
  BSTR s = nullptr;
  SCODE sc = 0;
  IUnknown* unk = nullptr;
};

// Reads a non-BYREF, non-array VARIANT (no reference taken).
Value Read(const VARIANT& v) {
  Value r;
  switch (v.vt) {
    case VT_EMPTY: break;
    case VT_NULL: r.kind = Value::kNull; break;
    case VT_I1: r.kind = Value::kInt; r.i = static_cast<signed char>(v.cVal); break;
    case VT_UI1: r.kind = Value::kInt; r.i = v.bVal; break;
    case VT_I2: r.kind = Value::kInt; r.i = v.iVal; break;
    case VT_UI2: r.kind = Value::kInt; r.i = v.uiVal; break;
    case VT_I4: r.kind = Value::kInt; r.i = v.lVal; break;
    case VT_UI4: r.kind = Value::kInt; r.i = v.ulVal; break;
    case VT_INT: r.kind = Value::kInt; r.i = v.intVal; break;
    case VT_UINT: r.kind = Value::kInt; r.i = v.uintVal; break;
    case VT_I8: r.kind = Value::kInt; r.i = v.llVal; break;
    case VT_UI8: r.kind = Value::kInt; r.i = v.ullVal; break;
    case VT_BOOL: r.kind = Value::kBool; r.i = v.boolVal ? -1 : 0; break;
    case VT_R4: r.kind = Value::kFloat; r.d = v.fltVal; break;
    case VT_R8: r.kind = Value::kReal; r.d = v.dblVal; break;
    case VT_DATE: r.kind = Value::kDate; r.d = v.date; break;
    case VT_CY: r.kind = Value::kDec; r.dec = FromCy(v.cyVal); break;
    case VT_DECIMAL: r.kind = Value::kDec; r.dec = FromDecimal(v.decVal); break;
    case VT_BSTR: r.kind = Value::kStr; r.s = v.bstrVal; break;
    case VT_ERROR: r.kind = Value::kError; r.sc = v.scode; break;
    case VT_UNKNOWN: r.kind = Value::kUnknown; r.unk = v.punkVal; break;
    case VT_DISPATCH: r.kind = Value::kDispatch; r.unk = v.pdispVal; break;
  }
  return r;
}

bool IsTrueText(std::u16string_view t, bool* value) {
  while (!t.empty() && (t.front() == u' ' || t.front() == u'\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == u' ' || t.back() == u'\t')) t.remove_suffix(1);
  auto eq = [&](std::u16string_view w) {
    if (t.size() != w.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
      if ((t[i] | 0x20) != w[i]) return false;
    return true;
  };
  if (eq(u"true")) *value = true;
  else if (eq(u"false")) *value = false;
  else return false;
  return true;
}

struct IntRange {
  __int128 min, max;
  bool isSigned;
};

IntRange RangeOf(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return {-128, 127, true};
    case VT_UI1: return {0, 255, false};
    case VT_I2: return {-32768, 32767, true};
    case VT_UI2: return {0, 65535, false};
    case VT_I4: case VT_INT: return {INT32_MIN, INT32_MAX, true};
    case VT_UI4: case VT_UINT: return {0, UINT32_MAX, false};
    case VT_I8: return {INT64_MIN, INT64_MAX, true};
    default: return {0, UINT64_MAX, false};  // VT_UI8
  }
}

void StoreInt(VARIANT* out, VARTYPE vt, __int128 x) {
  out->vt = vt;
  switch (vt) {
    case VT_I1: out->cVal = static_cast<CHAR>(x); break;
    case VT_UI1: out->bVal = static_cast<BYTE>(x); break;
    case VT_I2: out->iVal = static_cast<SHORT>(x); break;
    case VT_UI2: out->uiVal = static_cast<USHORT>(x); break;
    case VT_I4: out->lVal = static_cast<LONG>(x); break;
    case VT_INT: out->intVal = static_cast<INT>(x); break;
    case VT_UI4: out->ulVal = static_cast<ULONG>(x); break;
    case VT_UINT: out->uintVal = static_cast<UINT>(x); break;
    case VT_I8: out->llVal = static_cast<LONGLONG>(x); break;
    default: out->ullVal = static_cast<ULONGLONG>(x); break;
  }
}

// Reads text as a number; hexadecimal/octal text is kept apart (see ToInteger).
HRESULT ParseText(BSTR s, DecNum* num, bool* isHex, unsigned long long* hex) {
  return ParseNumber(velk::BstrView(s), num, isHex, hex);
}

HRESULT ToInteger(const Value& v, VARTYPE vt, VARIANT* out) {
  const IntRange range = RangeOf(vt);
  __int128 x = 0;
  switch (v.kind) {
    case Value::kEmpty: break;
    case Value::kBool:
      // True is all bits set in every width (255 as VT_UI1).
      x = range.isSigned ? v.i : (v.i ? range.max : 0);
      break;
    case Value::kInt: x = v.i; break;
    case Value::kReal:
    case Value::kFloat:
    case Value::kDate: {
      const double r = std::nearbyint(v.d);  // the default rounding mode: half to even
      if (!(r >= -0x1p126 && r <= 0x1p126)) return DISP_E_OVERFLOW;
      x = static_cast<__int128>(r);
      break;
    }
    case Value::kDec:
      if (!ToInt128(v.dec, &x)) return DISP_E_OVERFLOW;
      break;
    case Value::kStr: {
      DecNum num;
      bool isHex;
      unsigned long long hex;
      HRESULT hr = ParseText(v.s, &num, &isHex, &hex);
      if (FAILED(hr)) return hr;
      if (isHex) {
        // "&H" text is a bit pattern of the target's width: &HFFFF as VT_I2 is -1.
        x = hex;
        const __int128 span = range.max - range.min;  // 2^bits - 1
        if (range.isSigned && x > range.max && x <= span) x -= span + 1;
      } else if (!ToInt128(num, &x)) {
        return DISP_E_OVERFLOW;
      }
      break;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
  if (x < range.min || x > range.max) return DISP_E_OVERFLOW;
  StoreInt(out, vt, x);
  return S_OK;
}

// Any numeric value as an exact decimal (reals with 15 significant digits, R4 with 7).
HRESULT ToDec(const Value& v, DecNum* out) {
  switch (v.kind) {
    case Value::kEmpty: *out = DecNum{}; return S_OK;
    case Value::kInt:
    case Value::kBool: *out = FromInt128(v.i); return S_OK;
    case Value::kReal:
    case Value::kDate:
    case Value::kFloat:
      if (!std::isfinite(v.d)) return DISP_E_OVERFLOW;
      *out = FromDouble(v.d, v.kind == Value::kFloat ? 7 : 15);
      return S_OK;
    case Value::kDec: *out = v.dec; return S_OK;
    case Value::kStr: {
      bool isHex;
      unsigned long long hex;
      return ParseText(v.s, out, &isHex, &hex);
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToReal(const Value& v, double* out) {
  switch (v.kind) {
    case Value::kEmpty: *out = 0; return S_OK;
    case Value::kInt:
    case Value::kBool: *out = static_cast<double>(v.i); return S_OK;
    case Value::kReal:
    case Value::kFloat:
    case Value::kDate: *out = v.d; return S_OK;
    case Value::kDec: return ToDouble(v.dec, out);
    case Value::kStr: {
      DecNum num;
      HRESULT hr = ToDec(v, &num);
      return FAILED(hr) ? hr : ToDouble(num, out);
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToBstr(const Value& v, USHORT flags, VARIANT* out) {
  std::u16string text;
  switch (v.kind) {
    case Value::kEmpty: break;
    case Value::kStr:  // a null BSTR becomes an allocated ""
      out->bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(v.s), SysStringByteLen(v.s));
      if (!out->bstrVal) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      return S_OK;
    case Value::kBool:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) text = v.i ? u"True" : u"False";
      else text = v.i ? u"-1" : u"0";
      break;
    case Value::kInt: text = FormatDecNum(FromInt128(v.i)); break;
    case Value::kReal: text = FormatR8(v.d); break;
    case Value::kFloat: text = FormatR4(static_cast<float>(v.d)); break;
    case Value::kDec: text = FormatDecNum(v.dec); break;
    case Value::kDate:
      if (!IsValidDate(v.d)) return DISP_E_OVERFLOW;
      text = FormatDate(v.d);
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT ToBool(const Value& v, VARIANT* out) {
  bool b = false;
  switch (v.kind) {
    case Value::kEmpty: break;
    case Value::kInt:
    case Value::kBool: b = v.i != 0; break;
    case Value::kReal:
    case Value::kFloat:
    case Value::kDate: b = v.d != 0; break;
    case Value::kDec: b = !v.dec.digits.empty(); break;
    case Value::kStr:
      if (!IsTrueText(velk::BstrView(v.s), &b)) {
        DecNum num;
        HRESULT hr = ToDec(v, &num);
        if (FAILED(hr)) return hr;
        b = !num.digits.empty();
      }
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  out->vt = VT_BOOL;
  out->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Converts a plain (dereferenced, non-object) value to the scalar type vt.
HRESULT ConvertValue(const Value& v, VARTYPE vt, USHORT flags, VARIANT* out) {
  if (vt == VT_EMPTY) return S_OK;
  if (v.kind == Value::kNull) return vt == VT_NULL ? (out->vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
  switch (vt) {
    case VT_NULL:
      if (v.kind != Value::kEmpty) return DISP_E_TYPEMISMATCH;
      out->vt = VT_NULL;
      return S_OK;
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8:
      return ToInteger(v, vt, out);
    case VT_R4:
    case VT_R8: {
      double d;
      HRESULT hr = ToReal(v, &d);
      if (FAILED(hr)) return hr;
      if (vt == VT_R4) {
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
        out->fltVal = static_cast<float>(d);
      } else {
        out->dblVal = d;
      }
      out->vt = vt;
      return S_OK;
    }
    case VT_DATE: {
      double d;
      if (v.kind == Value::kStr) {
        if (!ParseDate(velk::BstrView(v.s), &d)) return DISP_E_TYPEMISMATCH;
      } else {
        HRESULT hr = ToReal(v, &d);
        if (FAILED(hr)) return hr;
        if (!IsValidDate(d)) return DISP_E_OVERFLOW;
      }
      out->vt = VT_DATE;
      out->date = d;
      return S_OK;
    }
    case VT_CY: {
      CY cy;
      if (v.kind == Value::kReal || v.kind == Value::kFloat || v.kind == Value::kDate) {
        const double r = std::nearbyint(v.d * 10000.0);
        if (!(r >= -0x1p63 && r < 0x1p63)) return DISP_E_OVERFLOW;
        cy.int64 = static_cast<LONGLONG>(r);
      } else {
        DecNum num;
        HRESULT hr = ToDec(v, &num);
        if (FAILED(hr)) return hr;
        hr = ToCy(num, &cy);
        if (FAILED(hr)) return hr;
      }
      out->vt = VT_CY;
      out->cyVal = cy;
      return S_OK;
    }
    case VT_DECIMAL: {
      DecNum num;
      HRESULT hr = ToDec(v, &num);
      if (FAILED(hr)) return hr;
      DECIMAL dec;
      hr = ToDecimal(num, &dec);
      if (FAILED(hr)) return hr;
      out->decVal = dec;
      out->vt = VT_DECIMAL;
      return S_OK;
    }
    case VT_BOOL: return ToBool(v, out);
    case VT_BSTR: return ToBstr(v, flags, out);
    case VT_ERROR:
      if (v.kind != Value::kError) return DISP_E_TYPEMISMATCH;
      out->vt = VT_ERROR;
      out->scode = v.sc;
      return S_OK;
    default: return DISP_E_BADVARTYPE;
  }
}

HRESULT Convert(const VARIANT& src, VARTYPE vt, USHORT flags, LCID lcid, VARIANT* out, int depth);

// The default value of an object: its DISPID_VALUE property.
HRESULT DefaultValue(IDispatch* disp, LCID lcid, VARIANT* out) {
  if (!disp) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VariantInit(out);
  HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr);
  if (FAILED(hr)) {
    VariantClear(out);
    return hr;
  }
  return S_OK;
}

HRESULT Convert(const VARIANT& src, VARTYPE vt, USHORT flags, LCID lcid, VARIANT* out, int depth) {
  VariantInit(out);
  if (vt & VT_ARRAY) {
    if (src.vt != vt) return DISP_E_TYPEMISMATCH;
    return VariantCopy(out, &src);
  }
  if (src.vt & VT_ARRAY) return vt == VT_EMPTY ? S_OK : DISP_E_TYPEMISMATCH;
  const Value v = Read(src);
  if (v.kind == Value::kDispatch || v.kind == Value::kUnknown) {
    if (vt == VT_EMPTY) return S_OK;
    if (vt == src.vt) return VariantCopy(out, &src);
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
      out->vt = vt;
      out->punkVal = nullptr;
      if (!v.unk) return S_OK;
      HRESULT hr = v.unk->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                         reinterpret_cast<void**>(&out->punkVal));
      if (FAILED(hr)) VariantInit(out);
      return hr;
    }
    if (v.kind == Value::kUnknown || (flags & VARIANT_NOVALUEPROP) || depth >= kMaxDefaultValueDepth)
      return DISP_E_TYPEMISMATCH;
    VARIANT value;
    HRESULT hr = DefaultValue(static_cast<IDispatch*>(src.pdispVal), lcid, &value);
    if (FAILED(hr)) return hr;
    VARIANT plain;
    VariantInit(&plain);
    hr = (value.vt & VT_BYREF) ? VariantCopyInd(&plain, &value) : VariantCopy(&plain, &value);
    VariantClear(&value);
    if (FAILED(hr)) return hr;
    hr = Convert(plain, vt, flags, lcid, out, depth + 1);
    VariantClear(&plain);
    return hr;
  }
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  if (vt == src.vt && vt != VT_EMPTY) return VariantCopy(out, &src);
  return ConvertValue(v, vt, flags, out);
}

}  // namespace

HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if (!IsValidVt(pvarSrc->vt)) return DISP_E_BADVARTYPE;
  if ((vt & VT_BYREF) || !IsValidVt(vt) || ((vt & VT_TYPEMASK) == VT_VARIANT && !(vt & VT_ARRAY)))
    return DISP_E_BADVARTYPE;
  // Read through a reference first; the copy owns what it holds.
  VARIANT plain;
  VariantInit(&plain);
  HRESULT hr = VariantCopyInd(&plain, pvarSrc);
  if (FAILED(hr)) return hr;
  if (plain.vt == vt && pvargDest == pvarSrc && !(pvarSrc->vt & VT_BYREF)) {  // in place, nothing to change
    VariantClear(&plain);
    return S_OK;
  }
  VARIANT result;
  hr = Convert(plain, vt, wFlags, lcid, &result, 0);
  VariantClear(&plain);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  std::memcpy(static_cast<void*>(pvargDest), static_cast<const void*>(&result), sizeof(VARIANT));
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}
