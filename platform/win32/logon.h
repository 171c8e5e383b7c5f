// LogonUserW: checks a user name and password with the system's account
// services (PAM) and answers a logon token for the account, as Windows'
// LogonUserW does. The token names the account's user id, primary group id
// and groups (impersonation.h); CloseLogonToken releases it.
//
// PAM service: the registry value CredentialPamService (REG_SZ) under
// HKEY_LOCAL_MACHINE\SOFTWARE\Velk\VELKUpload4, "velkupload" when unset; PAM
// uses its "other" service when the system has no file for that name. The
// environment variable VELK_PAM_CONFDIR names another folder of service
// files (a private configuration for tests). The conversation answers the
// password prompt and nothing else; authentication is followed by the
// account check (expiry, restrictions), and only then is the token made. The
// check runs as the process, also on a thread that impersonates a user.
//
// Failures set the thread's last error and return FALSE: ERROR_LOGON_FAILURE
// for an unknown user or a wrong password, ERROR_ACCOUNT_EXPIRED,
// ERROR_PASSWORD_MUST_CHANGE, ERROR_ACCOUNT_RESTRICTION, ERROR_NO_LOGON_SERVERS
// when the account service cannot be reached, ERROR_INTERNAL_ERROR for a PAM
// failure of its own. The password is never logged; the copies made here are
// wiped after use.
//
// Thread-safe: each call runs its own PAM transaction. A token is a plain
// value that any thread may use and one caller closes.
#pragma once

#include "platform/win32/impersonation.h"
#include "platform/win32/types.h"

constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_LOGON_NETWORK_CLEARTEXT = 8;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

// domain: null, empty or "." (the local accounts); any other domain fails
// with ERROR_NO_SUCH_DOMAIN. token receives a new token on success.
BOOL LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                LogonToken** token);

// Releases a token from LogonUserW (null is ignored).
BOOL CloseLogonToken(LogonToken* token);
