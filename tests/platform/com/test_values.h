// Values the automation tests build by hand: VARIANTs of the types that have
// no constructor of their own (currency, decimal, date), and an IUnknown that
// only counts its references.
#pragma once

#include "platform/com/ptr.h"

namespace com_test {

// A VT_CY of scaled / 10000.
inline velk::Variant Cy(LONGLONG scaled) {
  velk::Variant v;
  VARIANT* p = v.Receive();
  p->vt = VT_CY;
  p->cyVal.int64 = scaled;
  return v;
}

// A VT_DECIMAL of (hi:lo) / 10^scale, negative when neg.
inline velk::Variant Dec(bool neg, BYTE scale, ULONG hi, ULONGLONG lo) {
  velk::Variant v;
  VARIANT* p = v.Receive();
  p->decVal.scale = scale;
  p->decVal.sign = neg ? DECIMAL_NEG : 0;
  p->decVal.Hi32 = hi;
  p->decVal.Lo64 = lo;
  p->vt = VT_DECIMAL;
  return v;
}
inline velk::Variant Dec(bool neg, BYTE scale, ULONGLONG lo) { return Dec(neg, scale, 0, lo); }

// A VT_DATE (OLE automation date).
inline velk::Variant Date(double d) {
  velk::Variant v;
  VARIANT* p = v.Receive();
  p->vt = VT_DATE;
  p->date = d;
  return v;
}

// Counts AddRef and Release; answers itself for every interface.
class CountedUnknown : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
};

}  // namespace com_test
