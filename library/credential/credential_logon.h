// CCredentialLogon: the logon of one file operation under a credential token,
// shared by every object whose saves take a token (Form, Forms, Upload4,
// Image4). A failure is reported as the caller's COM error.
//
// Belongs to the calling thread for the length of one call.
#pragma once

#include <string_view>

#include "platform/com/types.h"
#include "platform/win32/impersonation.h"

// An empty token logs on nothing (token() is null). The token is closed when
// the object goes.
class CCredentialLogon {
 public:
  CCredentialLogon() = default;
  ~CCredentialLogon();
  CCredentialLogon(const CCredentialLogon&) = delete;
  CCredentialLogon& operator=(const CCredentialLogon&) = delete;

  // S_OK, or the COM error `id` ("...%s") of class clsid with the logon's
  // Win32 code (or the token key's problem) in place of "%s".
  HRESULT Logon(REFCLSID clsid, UINT id, std::u16string_view token);
  const LogonToken* token() const { return token_; }
  void Close();

 private:
  LogonToken* token_ = nullptr;
};
