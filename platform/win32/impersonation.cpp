#include "platform/win32/impersonation.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include "platform/win32/errors.h"

namespace {

// setfsuid/setfsgid report the previous id, never an error: asking again
// with an invalid id (-1) reads the current one back, which tells whether
// the switch took effect.
bool SwitchIds(uid_t uid, gid_t gid) {
  setfsgid(gid);
  setfsuid(uid);
  const bool ok = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid &&
                  static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
  return ok;
}

}  // namespace

BOOL ImpersonateLoggedOnUser(const LogonToken* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!SwitchIds(token->uid, token->gid)) {
    SwitchIds(geteuid(), getegid());
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  return TRUE;
}

BOOL RevertToSelf() {
  if (!SwitchIds(geteuid(), getegid())) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  return TRUE;
}

ProcessIdentityScope::ProcessIdentityScope() {
  uid_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  gid_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  if (uid_ != geteuid() || gid_ != getegid()) switched_ = SwitchIds(geteuid(), getegid());
}

ProcessIdentityScope::~ProcessIdentityScope() {
  if (switched_) SwitchIds(uid_, gid_);
}
