/*
 * Wraps LogonWithCredential for COM callers. It holds at most one logon token, which is closed
 * before each Logon and at destruction, and it turns a failure into the caller's COM error.
 */
#include "library/credential/credential_logon.h"

#include <string>

#include "library/credential/credential_token.h"
#include "library/error_report.h"
#include "library/string_table.h"
#include "platform/com/error_report.h"
#include "platform/win32/errors.h"
#include "platform/win32/logon.h"
#include "platform/win32/wide_format.h"

CCredentialLogon::~CCredentialLogon() { Close(); }

void CCredentialLogon::Close() {
  CloseLogonToken(token_);
  token_ = nullptr;
}

HRESULT CCredentialLogon::Logon(REFCLSID clsid, UINT id, std::u16string_view token) {
  Close();
  if (token.empty()) return S_OK;
  const velk::Status status = LogonWithCredential(token, &token_);
  if (status.ok()) return S_OK;
  // A status without text is a plain Win32 failure; a status with text, such as a token-key
  // problem, has its text formatted into string id.
  if (status.text().empty()) return ReportWin32Error(clsid, id, status.code());
  return velk::ReportComError(clsid, FormatWideString(LoadLibraryString(id).c_str(), status.text().c_str()),
                              DISP_E_EXCEPTION);
}
