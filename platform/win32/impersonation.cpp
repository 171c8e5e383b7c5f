#include "platform/win32/impersonation.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/win32/errors.h"

namespace {

// The thread's own supplementary groups, kept while it impersonates.
thread_local std::vector<gid_t> t_ownGroups;
thread_local bool t_groupsSwitched = false;

bool ThreadGroups(std::vector<gid_t>* groups) {
  const int count = getgroups(0, nullptr);
  if (count < 0) return false;
  groups->resize(static_cast<std::size_t>(count));
  const int read = getgroups(count, groups->data());
  if (read < 0) return false;
  groups->resize(static_cast<std::size_t>(read));
  return true;
}

// The system call, not glibc's setgroups(), which would change every thread.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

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
  if (!t_groupsSwitched && !ThreadGroups(&t_ownGroups)) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  const std::vector<gid_t> groups = token->groups.empty() ? std::vector<gid_t>{token->gid} : token->groups;
  if (SetThreadGroups(groups)) {
    t_groupsSwitched = true;
  } else if (token->uid != geteuid() || token->gid != getegid()) {
    // Without the right to change groups no other account can be taken on.
    RevertToSelf();
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  if (!SwitchIds(token->uid, token->gid)) {
    RevertToSelf();
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  return TRUE;
}

BOOL RevertToSelf() {
  bool ok = SwitchIds(geteuid(), getegid());
  if (t_groupsSwitched) {
    if (SetThreadGroups(t_ownGroups)) {
      t_groupsSwitched = false;
    } else {
      ok = false;
    }
  }
  if (!ok) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  return TRUE;
}

ProcessIdentityScope::ProcessIdentityScope() {
  uid_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  gid_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  if (uid_ != geteuid() || gid_ != getegid()) switched_ = SwitchIds(geteuid(), getegid());
  if (t_groupsSwitched && ThreadGroups(&groups_)) groupsSwitched_ = SetThreadGroups(t_ownGroups);
}

ProcessIdentityScope::~ProcessIdentityScope() {
  if (groupsSwitched_) SetThreadGroups(groups_);
  if (switched_) SwitchIds(uid_, gid_);
}
