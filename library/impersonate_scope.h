// Scoped impersonation: the calling thread acts as a logged-on user for the
// life of the scope. Without a token the scope does nothing. Belongs to one
// thread; never hand it to another.
#pragma once

#include "platform/win32/impersonation.h"

class CImpersonateScope {
 public:
  // error receives 0, or the Win32 code of a failed impersonation (the scope
  // then does nothing on exit).
  CImpersonateScope(const LogonToken* token, DWORD* error);
  ~CImpersonateScope();

  CImpersonateScope(const CImpersonateScope&) = delete;
  CImpersonateScope& operator=(const CImpersonateScope&) = delete;

 private:
  bool impersonating_ = false;
};
