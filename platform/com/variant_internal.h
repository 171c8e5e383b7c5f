// Helpers shared by the VARIANT sources of the platform runtime (not for use
// outside platform/com). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/automation.h"

namespace velk::variant_detail {

// Whether vt (without VT_BYREF/VT_ARRAY) is a type a VARIANT may hold.
bool IsValidScalarVt(VARTYPE vt);
// Whether the whole vt (flags included) is a valid VARIANT type.
bool IsValidVt(VARTYPE vt);

// An exact decimal number: (-1)^neg × digits × 10^exp, digits without leading zeros
// ("" for zero). Used for CY, DECIMAL and parsed text so that conversions among
// them never pass through binary floating point.
struct DecNum {
  bool neg = false;
  std::string digits;
  int exp = 0;
};

// Text -> number as an English system reads it (see automation.h): S_OK,
// DISP_E_TYPEMISMATCH when the text is no number, DISP_E_OVERFLOW for "&H"/"&O"
// digits beyond 64 bits.
HRESULT ParseNumber(std::u16string_view text, DecNum* out, bool* isHex, unsigned long long* hexValue);

// Text -> DATE (see automation.h). False if the text is no date.
bool ParseDate(std::u16string_view text, DATE* out);

// The fixed text forms written by VariantChangeType to VT_BSTR.
std::u16string FormatR8(double v);
std::u16string FormatR4(float v);
std::u16string FormatDecNum(const DecNum& v);  // trailing fractional zeros dropped
std::u16string FormatDate(DATE d);             // false if out of range: empty

// DECIMAL/CY <-> DecNum.
DecNum FromDecimal(const DECIMAL& d);
DecNum FromCy(const CY& cy);
HRESULT ToDecimal(DecNum v, DECIMAL* out);       // DISP_E_OVERFLOW when too large
HRESULT ToCy(DecNum v, CY* out);
HRESULT ToDouble(const DecNum& v, double* out);  // DISP_E_OVERFLOW beyond the double range
// Rounds half to even to an integer; false when it does not fit in 128 bits.
bool ToInt128(DecNum v, __int128* out);
DecNum FromDouble(double v, int significantDigits);
DecNum FromInt128(__int128 v);
// Compares exactly: -1, 0, 1.
int Compare(const DecNum& a, const DecNum& b);

// DATE range Automation accepts: 1 January 100 to 31 December 9999, both
// bounds exclusive (-657434.5 is noon of 1 January 100).
constexpr double kMinDate = -657435.0;
constexpr double kMaxDate = 2958466.0;
inline bool IsValidDate(double d) { return d > kMinDate && d < kMaxDate; }

}  // namespace velk::variant_detail
