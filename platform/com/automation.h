// OLE Automation functions: BSTR, VARIANT, SAFEARRAY, coercion, comparison and
// dates, with the Automation rules and the invariant (English) formats.
//
// All functions are thread-safe in the sense Automation gives them: they touch
// only the values handed to them. Code above the platform layer should reach
// them through the owning wrappers of ptr.h rather than call the raw forms.
#pragma once

#include "platform/com/types.h"

// --- BSTR -----------------------------------------------------------------
BSTR SysAllocString(const OLECHAR* psz);                  // null in, null out
BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch);     // pch may be null: uninitialised
BSTR SysAllocStringByteLen(const char* psz, UINT len);    // len bytes; psz may be null
int SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
int SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void SysFreeString(BSTR bstr);                            // null is fine
UINT SysStringLen(BSTR bstr);                             // 0 for null
UINT SysStringByteLen(BSTR bstr);                         // 0 for null

// --- VARIANT --------------------------------------------------------------
void VariantInit(VARIANT* pvarg);
HRESULT VariantClear(VARIANT* pvarg);
HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANT* pvargSrc);
// Coerces to vt following the Automation rules. pvargDest may equal pvarSrc; on
// failure the destination is left as it was. The lcid is accepted and ignored:
// every text form below is the one an English (United States) system uses.
//
// Source handling: a VT_BYREF source is read through its reference. A
// VT_DISPATCH source converted to anything but VT_DISPATCH/VT_UNKNOWN/VT_EMPTY
// is replaced by its default value (Invoke of DISPID_VALUE, DISPATCH_PROPERTYGET,
// no arguments; its failure is returned), unless VARIANT_NOVALUEPROP is given
// (DISP_E_TYPEMISMATCH). VT_DISPATCH <-> VT_UNKNOWN go through QueryInterface.
// Arrays convert only to their own type (a deep copy); array <-> scalar is
// DISP_E_TYPEMISMATCH. Target VT_EMPTY always succeeds (the value is dropped).
//
// Rules:
// - VT_EMPTY reads as 0, "" (an allocated empty BSTR), False, or date 0.
// - VT_NULL converts only to VT_NULL (VT_EMPTY converts to VT_NULL too); any other
//   target is DISP_E_TYPEMISMATCH. VT_ERROR converts only to VT_ERROR.
// - Range: a value outside the target's range is DISP_E_OVERFLOW (for VT_DATE the
//   range is 1 January 100 to 31 December 9999).
// - Real/date/CY/DECIMAL -> integer rounds half to even (2.5 -> 2, 3.5 -> 4).
// - VT_BOOL: True is -1 (VARIANT_TRUE), any non-zero number is True. True as an
//   unsigned type has every bit set (255 as VT_UI1).
// - CY and DECIMAL conversions are exact decimal arithmetic; to CY rounds to 4
//   decimals and to DECIMAL to at most 28, half to even. R8 -> DECIMAL takes the
//   R8's 15 significant digits (R4: 7), so 0.1 becomes exactly 0.1.
// - Text -> number: blanks around the text, one leading sign, thousands
//   separators "," after the first digit, one decimal point ".", an exponent
//   "E"/"D" with optional sign; or "&H" hexadecimal / "&O" octal digits (up to
//   64 bits), which are a bit pattern for the signed integer types of their width
//   ("&HFFFF" as VT_I2 is -1, as VT_I4 65535). Anything else: DISP_E_TYPEMISMATCH.
// - Text -> VT_BOOL: "True" or "False" in any case (blanks around allowed), or
//   a number (non-zero is True).
// - Text -> VT_DATE: date and optional time, or time alone (date part 0):
//   "M/D/YYYY", "M/D/YY" (00-29 -> 20xx, 30-99 -> 19xx), "M/D" (this year),
//   "M/YYYY", "YYYY-MM-DD" or "YYYY/MM/DD", month names or their three-letter
//   forms ("January 2, 2020", "2 Jan 2020"), a weekday name is ignored;
//   "-" and "." also separate date parts. Times "h:mm", "h:mm:ss", with optional
//   "AM"/"PM" ("A"/"P"), or "h AM". When the first of three numbers is over 12 and
//   the second is not, they are read as D/M/Y. A plain number is no date.
// - VT_BOOL -> text: "True"/"False" with VARIANT_ALPHABOOL or VARIANT_LOCALBOOL,
//   otherwise "-1"/"0".
// - Integers -> text in decimal; CY and DECIMAL -> plain decimal text without
//   trailing fractional zeros ("1.5", "-100", "0.0001").
// - R8 -> text with 15 significant digits (R4: 7), trailing zeros dropped, in
//   plain notation when that needs at most 15 (R4: 7) digit places: up to 15
//   integer digits, or up to 15 decimal places below 1 ("0.00000015",
//   "0.000000000000001"); otherwise "1E+20", "1.23456789012346E+15",
//   "3.33333333333333E-02", "1E-16". Infinity and NaN read "1.#INF", "-1.#INF"
//   and "1.#QNAN".
// - DATE -> text: "M/D/YYYY h:mm:ss AM" (12-hour clock, 4-digit year), the date
//   alone at midnight, the time alone when the date is 30 December 1899 (day 0);
//   rounded to the nearest second.
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;      // BOOL <-> "True"/"False"
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;
HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt);

// VarCmp compares after reading through references: VT_NULL on either side
// gives VARCMP_NULL; numbers of any numeric type (VT_BOOL, VT_DATE, VT_CY,
// VT_DECIMAL, VT_EMPTY as 0 included) compare by value, exactly where CY,
// DECIMAL or only integers are involved; two texts (VT_EMPTY as "") compare
// letters first without case and, when equal apart from case, lower case
// before upper case (NORM_IGNORECASE: equal); a number is less than any text;
// errors, objects and arrays give DISP_E_TYPEMISMATCH. Case folding covers
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic. The lcid is ignored.
// VarCmp results
constexpr HRESULT VARCMP_LT = 0;
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
constexpr HRESULT VARCMP_NULL = 3;
constexpr ULONG NORM_IGNORECASE = 0x00000001;
HRESULT VarCmp(const VARIANT* pvarLeft, const VARIANT* pvarRight, LCID lcid, ULONG dwFlags);

// --- Dates ----------------------------------------------------------------
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
// The broken-down form of a DATE and back (no time zone involved). A DATE counts
// days from 30 December 1899; its fraction is the time of day counted forward
// from the start of the day also for negative dates (-1.25 is 29 December 1899,
// 06:00). SystemTimeToVariantTime ignores wMilliseconds and reads a year 0-99
// as 2000-2029 / 1930-1999; VariantTimeToSystemTime rounds to the nearest second
// (wMilliseconds 0). Both return FALSE for values out of range.
int SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime);
int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* lpSystemTime);
void GetLocalTime(SYSTEMTIME* st);
// The local time (as GetLocalTime) together with the offset in force at that
// moment, as Windows states it: minutes to add to local time to get UTC
// (the time-zone bias plus the daylight bias while daylight time is on).
void VelkGetLocalTimeAndBias(SYSTEMTIME* st, LONG* biasMinutes);
void GetSystemTime(SYSTEMTIME* st);
// OLE date of the current local time (whole seconds), and conversions between
// local OLE dates and Unix time. Local time is the C library's (TZ), so
// daylight-saving changes are honoured; a local time skipped by a change is
// moved forward as mktime does.
DATE VelkNowAsLocalDate();
DATE VelkUnixToLocalDate(std::int64_t unixSeconds, int milliseconds = 0);
std::int64_t VelkLocalDateToUnix(DATE date);

// --- SAFEARRAY ------------------------------------------------------------
// Arrays of any type a VARIANT holds (not VT_EMPTY/VT_NULL), of 1 to 65535
// dimensions, at most 2^31 - 1 bytes of data. Dimension order: SafeArrayCreate
// takes rgsabound leftmost dimension first and the descriptor stores them
// rightmost first; GetLBound/GetUBound count dimensions from the leftmost (1);
// index arrays are leftmost first; elements are stored leftmost index fastest;
// SafeArrayRedim changes the rightmost dimension. Arrays of VT_BSTR, VT_VARIANT,
// VT_UNKNOWN and VT_DISPATCH own their contents (freed on destroy and on shrink,
// duplicated on copy and on Get/PutElement). PutElement takes a BSTR or an
// interface pointer itself as pv, any other type by address; GetElement writes to
// an uninitialised slot. Destroy and Redim of a locked (accessed) array fail
// with DISP_E_ARRAYISLOCKED; a bad index is DISP_E_BADINDEX.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);  // nDim is 1-based
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// rgIndices in the order of the dimensions (leftmost first), as Automation takes them.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData);
HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew);
