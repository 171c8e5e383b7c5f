#include "library/impersonate_scope.h"

#include "platform/win32/errors.h"

CImpersonateScope::CImpersonateScope(const LogonToken* token, DWORD* error) {
  DWORD result = 0;
  if (token != nullptr) {
    if (ImpersonateLoggedOnUser(token)) {
      impersonating_ = true;
    } else {
      result = GetLastError();
    }
  }
  if (error != nullptr) *error = result;
}

CImpersonateScope::~CImpersonateScope() {
  if (impersonating_) RevertToSelf();
}
