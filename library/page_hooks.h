// The page hooks that JsonObject and WebUtil share: OnStartPage keeps the
// page's Request and Response intrinsics and sets started; OnEndPage clears
// started and releases them. The objects use Response's code page at most.
//
// Apartment-threaded: one page thread, no locks.
#pragma once

#include "platform/com/ptr.h"
#include "platform/com/types.h"

class CPageHooks {
 public:
  CPageHooks() = default;
  CPageHooks(const CPageHooks&) = delete;
  CPageHooks& operator=(const CPageHooks&) = delete;

  // E_POINTER for a null context; a failing query or property returns its
  // HRESULT with nothing kept.
  HRESULT Start(IUnknown* context);
  void End();

  bool started() const { return started_; }
  IDispatch* response() const { return response_.get(); }

 private:
  velk::ComPtr<IDispatch> request_;
  velk::ComPtr<IDispatch> response_;
  bool started_ = false;
};
