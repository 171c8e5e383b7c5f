// IScriptingContext: what a component's OnStartPage(IUnknown*) receives from
// the ASP host, queried by its IID. Its five properties hand out the page's
// intrinsics (Request, Response, Server, Session, Application) as IDispatch
// pointers with one reference for the caller; the members the intrinsics
// offer are listed in platform/asp/intrinsics_com.h.
//
// Components include only this header (no link dependency on the host). The
// context and the intrinsics belong to one page and are used on its thread;
// after the page ends their members answer E_UNEXPECTED.
#pragma once

#include "platform/com/types.h"

inline constexpr IID IID_IScriptingContext{0xD97A6DA0, 0xA868, 0x11CF, {0x83, 0xAE, 0x00, 0xB0, 0xC9, 0x0C, 0x2B, 0xD8}};

struct IScriptingContext : IDispatch {
  virtual HRESULT get_Request(IDispatch** ppRequest) = 0;
  virtual HRESULT get_Response(IDispatch** ppResponse) = 0;
  virtual HRESULT get_Server(IDispatch** ppServer) = 0;
  virtual HRESULT get_Session(IDispatch** ppSession) = 0;  // no session state: E_NOTIMPL
  virtual HRESULT get_Application(IDispatch** ppApplication) = 0;
};

template <>
inline const IID& iid_of<IScriptingContext>() {
  return IID_IScriptingContext;
}

