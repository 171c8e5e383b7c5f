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
  std::u16string problem;
  const DWORD error = LogonWithCredential(token, &token_, &problem);
  if (error == ERROR_SUCCESS) return S_OK;
  if (problem.empty()) return ReportWin32Error(clsid, id, error);
  return velk::ReportComError(clsid, FormatWideString(LoadLibraryString(id).c_str(), problem.c_str()),
                              DISP_E_EXCEPTION);
}
