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


// An internal interface of the Response intrinsic, for components (scripts
// cannot reach it): a file, or a range of one, that the host sends as body
// bytes without copying them through the process. It acts as Response.Flush
// followed by BinaryWrite of those bytes would: the head and what the buffer
// holds go first, a Content-Length the page set bounds the body.
//   S_OK     every byte went.
//   S_FALSE  the client went away, or the response had ended: not all went
//            (the transfer is over; the connection closes).
//   E_NOTIMPL this response cannot send a file (nothing was sent): write the
//            bytes with BinaryWrite instead.
// fd is an open, readable file descriptor; the caller keeps it.
// {5B0E7D1C-93A4-4F0B-A6E2-1C8D4F7A9E35}
inline constexpr IID IID_IResponseFileSend{0x5B0E7D1C, 0x93A4, 0x4F0B, {0xA6, 0xE2, 0x1C, 0x8D, 0x4F, 0x7A, 0x9E, 0x35}};

struct IResponseFileSend : IUnknown {
  virtual HRESULT SendFileRange(int fd, LONGLONG offset, LONGLONG length) = 0;
};

template <>
inline const IID& iid_of<IResponseFileSend>() {
  return IID_IResponseFileSend;
}
