// Apartments, as bookkeeping: a per-thread count of CoInitialize(Ex) calls and
// the model the first one chose. Nothing is marshalled between threads.
#include "platform/com/runtime.h"
#include "platform/com/thread_state.h"

namespace {

struct Apartment {
  int count = 0;
  DWORD model = 0;
};

thread_local Apartment tApartment;

}  // namespace

namespace velk::com {
bool ApartmentEntered() { return tApartment.count > 0; }
}  // namespace velk::com

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(void*, DWORD coInit) {
  DWORD model = coInit & COINIT_APARTMENTTHREADED;
  Apartment& a = tApartment;
  if (a.count > 0) {
    if (a.model != model) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.model = model;
  a.count = 1;
  return S_OK;
}

void CoUninitialize() {
  Apartment& a = tApartment;
  if (a.count == 0) return;
  if (--a.count == 0) velk::com::ClearThreadErrorInfo();
}
