// Text -> number and text -> date coercions on arbitrary input. Every target
// type must either convert or fail cleanly, and a converted value must survive
// the trip back to text and again to its type: exactly for integers, CY and
// DECIMAL, to the second for dates, to 15 significant digits for R8.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/com/automation.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void RoundTrip(const VARIANT& value) {
  VARIANT text, again;
  VariantInit(&text);
  VariantInit(&again);
  Check(VariantChangeType(&text, &value, 0, VT_BSTR) == S_OK);
  const HRESULT hr = VariantChangeType(&again, &text, 0, value.vt);
  if (hr == DISP_E_OVERFLOW && (value.vt == VT_R8 || value.vt == VT_R4)) {
    // The largest reals round up past the maximum at 15 (7) digits.
    VariantClear(&text);
    return;
  }
  Check(hr == S_OK);
  switch (value.vt) {
    case VT_R8:
      Check(std::fabs(again.dblVal - value.dblVal) <= std::fabs(value.dblVal) * 1e-14);
      break;
    case VT_R4:
      Check(std::fabs(again.fltVal - value.fltVal) <= std::fabs(value.fltVal) * 1e-6f);
      break;
    case VT_DATE: {
      SYSTEMTIME a, b;
      Check(VariantTimeToSystemTime(value.date, &a) && VariantTimeToSystemTime(again.date, &b));
      Check(a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
            a.wMinute == b.wMinute && a.wSecond == b.wSecond);
      break;
    }
    case VT_BOOL:
      Check(again.boolVal == value.boolVal);
      break;
    default:
      Check(VarCmp(&again, &value, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ);
  }
  VariantClear(&text);
  VariantClear(&again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  if (size % 2) text.push_back(data[size - 1]);  // odd tail: one byte, so that ASCII seeds read as text
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  static const VARTYPE kTargets[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_INT,
                                     VT_UINT, VT_R4, VT_R8, VT_CY, VT_DECIMAL, VT_DATE, VT_BOOL};
  for (VARTYPE vt : kTargets) {
    VARIANT out;
    VariantInit(&out);
    const HRESULT hr = VariantChangeType(&out, &src, 0, vt);
    Check(hr == S_OK || hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW);
    if (hr == S_OK) {
      Check(out.vt == vt);
      RoundTrip(out);
      VarCmp(&out, &src, LOCALE_USER_DEFAULT, NORM_IGNORECASE);
    }
    VariantClear(&out);
  }
  VariantClear(&src);
  return 0;
}
