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
// Coerces to vt following the Automation rules. pvargDest may equal pvarSrc.
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;      // BOOL <-> "True"/"False"
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;
HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt);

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
// The broken-down form of a DATE and back (no time zone involved).
int SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime);
int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* lpSystemTime);
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTime(SYSTEMTIME* st);
// OLE date of the current local time, and conversions between local OLE dates and Unix time.
DATE VelkNowAsLocalDate();
DATE VelkUnixToLocalDate(std::int64_t unixSeconds, int milliseconds = 0);
std::int64_t VelkLocalDateToUnix(DATE date);

// --- SAFEARRAY ------------------------------------------------------------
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
