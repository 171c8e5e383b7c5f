// VarCmp: the Automation comparison of two VARIANTs (rules in automation.h).
#include <cmath>

#include "platform/com/variant_internal.h"

namespace {

using namespace velk::variant_detail;

enum class Kind { kEmpty, kNull, kString, kInteger, kReal, kExact, kOther };

Kind KindOf(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: return Kind::kEmpty;
    case VT_NULL: return Kind::kNull;
    case VT_BSTR: return Kind::kString;
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: case VT_BOOL:
      return Kind::kInteger;
    case VT_R4: case VT_R8: case VT_DATE: return Kind::kReal;
    case VT_CY: case VT_DECIMAL: return Kind::kExact;
    default: return Kind::kOther;
  }
}

// Simple case folding for the scripts a page meets in names and keys: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic capitals.
char16_t Fold(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  if (c >= 0x100 && c <= 0x137 && !(c & 1)) return static_cast<char16_t>(c + 1);
  if (c >= 0x139 && c <= 0x148 && (c & 1)) return static_cast<char16_t>(c + 1);
  if (c >= 0x14A && c <= 0x177 && !(c & 1)) return static_cast<char16_t>(c + 1);
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<char16_t>(c + 32);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  return c;
}

// Word order as a text sort gives it: letters compared without case first, and
// only equal texts ordered by case, lower case first ("a" < "A" < "b").
HRESULT CompareText(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t fa = Fold(a[i]), fb = Fold(b[i]);
    if (fa != fb) return fa < fb ? VARCMP_LT : VARCMP_GT;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? VARCMP_LT : VARCMP_GT;
  if (ignoreCase) return VARCMP_EQ;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      const bool lowerA = Fold(a[i]) == a[i];
      return lowerA ? VARCMP_LT : VARCMP_GT;
    }
  }
  return VARCMP_EQ;
}

HRESULT Order(int c) { return c < 0 ? VARCMP_LT : (c > 0 ? VARCMP_GT : VARCMP_EQ); }

HRESULT CompareAs(const VARIANT& l, const VARIANT& r, VARTYPE vt, int* result) {
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  HRESULT hr = VariantChangeType(&a, &l, 0, vt);
  if (SUCCEEDED(hr)) hr = VariantChangeType(&b, &r, 0, vt);
  if (SUCCEEDED(hr)) {
    if (vt == VT_R8) {
      *result = a.dblVal < b.dblVal ? -1 : (a.dblVal > b.dblVal ? 1 : 0);
    } else {
      *result = Compare(FromDecimal(a.decVal), FromDecimal(b.decVal));
    }
  }
  VariantClear(&a);
  VariantClear(&b);
  return hr;
}

HRESULT ComparePlain(const VARIANT& l, const VARIANT& r, ULONG flags) {
  const Kind kl = KindOf(l.vt), kr = KindOf(r.vt);
  if (kl == Kind::kOther || kr == Kind::kOther) return DISP_E_TYPEMISMATCH;
  if (kl == Kind::kNull || kr == Kind::kNull) return VARCMP_NULL;
  const bool sl = kl == Kind::kString, sr = kr == Kind::kString;
  if (sl || sr) {
    if ((sl || kl == Kind::kEmpty) && (sr || kr == Kind::kEmpty)) {
      auto view = [](const VARIANT& v) {
        return v.vt == VT_BSTR && v.bstrVal ? std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal))
                                            : std::u16string_view();
      };
      return CompareText(view(l), view(r), (flags & NORM_IGNORECASE) != 0);
    }
    return sl ? VARCMP_GT : VARCMP_LT;  // a number is less than any text
  }
  // Both numeric (VT_EMPTY is 0): exactly where a decimal type or only
  // integers are involved, as doubles where a real meets an integer.
  int c = 0;
  const bool anyReal = kl == Kind::kReal || kr == Kind::kReal;
  const bool anyExact = kl == Kind::kExact || kr == Kind::kExact;
  HRESULT hr;
  if (anyReal && !anyExact) {
    hr = CompareAs(l, r, VT_R8, &c);
  } else {
    hr = CompareAs(l, r, VT_DECIMAL, &c);
    if (hr == DISP_E_OVERFLOW) hr = CompareAs(l, r, VT_R8, &c);  // beyond the DECIMAL range
  }
  return FAILED(hr) ? hr : Order(c);
}

}  // namespace

HRESULT VarCmp(const VARIANT* pvarLeft, const VARIANT* pvarRight, LCID, ULONG dwFlags) {
  if (!pvarLeft || !pvarRight) return E_INVALIDARG;
  if (!IsValidVt(pvarLeft->vt) || !IsValidVt(pvarRight->vt)) return DISP_E_BADVARTYPE;
  VARIANT l, r;
  VariantInit(&l);
  VariantInit(&r);
  HRESULT hr = VariantCopyInd(&l, pvarLeft);
  if (SUCCEEDED(hr)) hr = VariantCopyInd(&r, pvarRight);
  if (SUCCEEDED(hr)) hr = ComparePlain(l, r, dwFlags);
  VariantClear(&l);
  VariantClear(&r);
  return hr;
}
