// Impersonation of a logged-on user by one thread.
//
// Windows lets a thread act under another user's token; Linux keeps file
// access rights per thread in the file-system user and group ids (fsuid and
// fsgid), which is what the system's objects need the logon for: creating,
// moving and reading files as that user. ImpersonateLoggedOnUser switches the
// calling thread's fsuid/fsgid to the token's user and its supplementary
// groups to the account's, RevertToSelf switches them back to the process's
// effective ids and the thread's own groups. Other threads are not affected:
// the kernel keeps groups per thread, and only glibc's setgroups() spreads a
// change to every thread, so the groups change by the system call itself.
// An impersonating thread never keeps the process's groups (often root's):
// the account's rights are its own.
//
// Tokens come from the logon (PAM) of the credential kit; a token is a plain
// value that may be shared between threads.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/win32/types.h"

struct LogonToken {
  uid_t uid;
  gid_t gid;
  // The account's groups as the group database lists them at logon (the
  // primary group among them); empty means the primary group alone.
  std::vector<gid_t> groups = {};
};

// FALSE with the thread's last error set (ERROR_PRIVILEGE_NOT_HELD when the
// process may not take on other ids, ERROR_INVALID_HANDLE for no token).
BOOL ImpersonateLoggedOnUser(const LogonToken* token);
BOOL RevertToSelf();

// For the life of the scope the calling thread acts as the process again,
// also when it impersonates a user; the impersonation resumes when the scope
// ends. The logon itself and the reading of the library's own settings and
// key are the process's work, whoever the page currently acts as. Belongs to
// one thread.
class ProcessIdentityScope {
 public:
  ProcessIdentityScope();
  ~ProcessIdentityScope();
  ProcessIdentityScope(const ProcessIdentityScope&) = delete;
  ProcessIdentityScope& operator=(const ProcessIdentityScope&) = delete;

 private:
  bool switched_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool groupsSwitched_ = false;
  std::vector<gid_t> groups_;  // the impersonated groups to resume
};
