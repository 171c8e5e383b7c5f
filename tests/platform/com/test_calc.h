// Velk.TestCalc: a small scriptable test component (libvelktestcalc.so) that
// exercises every kind of member the object templates offer. Other areas' end-to-end
// tests (the ASP host) create it by ProgID, so its members stay as listed here.
//
// Class "Velk.TestCalc" (versioned "Velk.TestCalc.1"), CLSID
// {6A1D2C41-5B7E-4F0A-9C3D-8E2B1F4A7C01}, threading model Apartment, dual
// interface ITestCalc {6A1D2C41-5B7E-4F0A-9C3D-8E2B1F4A7C02}:
//
//   DISPID  member                    kind      parameters -> result
//   0       Value                     get/put   double (the calculator's memory, initially 0; default member)
//   1       Add                       method    double a, optional double b = 0, optional VARIANT scale
//                                               -> double (a + b) * scale (scale coerced to double;
//                                               left out: 1)
//   2       Name                      get/put   BSTR (initially "calc"; a null BSTR reads back as "")
//   3       Cell                      get/put   long index (0..9), BSTR value: ten text cells,
//                                               initially empty; another index raises E_INVALIDARG
//                                               with error information
//   4       Items                     get       -> IDispatch: a new collection of three items
//                                               "one", "two", "three"; `calc.Items(2)` gives the
//                                               second through the collection's default member
//   5       Fail                      method    optional BSTR text -> always fails with
//                                               E_TESTCALC_FAILED (0x80040300) and error information:
//                                               source "Velk.TestCalc.1", description the text or
//                                               "The calculator failed."
//   6       Bytes                     method    long count (0..65536) -> VARIANT byte array
//                                               (VT_ARRAY | VT_UI1, lower bound 0), element i = i mod 256
//
// The collection (dispatch only): Count (1, get, long), Item (0, default, get,
// long index 1..Count -> IDispatch item; other index: DISP_E_BADINDEX with
// error information), _NewEnum (-4, get, -> IUnknown IEnumVARIANT over the items).
// An item (dispatch only): Name (0, default, get, BSTR), Index (1, get, long, 1-based).
#pragma once

#include "platform/com/types.h"

inline constexpr CLSID CLSID_VelkTestCalc{0x6A1D2C41, 0x5B7E, 0x4F0A, {0x9C, 0x3D, 0x8E, 0x2B, 0x1F, 0x4A, 0x7C, 0x01}};
inline constexpr IID IID_ITestCalc{0x6A1D2C41, 0x5B7E, 0x4F0A, {0x9C, 0x3D, 0x8E, 0x2B, 0x1F, 0x4A, 0x7C, 0x02}};
inline constexpr HRESULT E_TESTCALC_FAILED = hr_(0x80040300);

struct ITestCalc : IDispatch {
  virtual HRESULT get_Value(double* value) = 0;
  virtual HRESULT put_Value(double value) = 0;
  virtual HRESULT Add(double a, double b, const VARIANT& scale, double* result) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT get_Cell(LONG index, BSTR* value) = 0;
  virtual HRESULT put_Cell(LONG index, BSTR value) = 0;
  virtual HRESULT get_Items(IDispatch** items) = 0;
  virtual HRESULT Fail(BSTR text) = 0;
  virtual HRESULT Bytes(LONG count, VARIANT* bytes) = 0;
};

template <>
inline const IID& iid_of<ITestCalc>() {
  return IID_ITestCalc;
}
