#include "platform/win32/logon.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace {

constexpr const char* kDefaultPamService = "velkupload";
constexpr const char* kConfDirVariable = "VELK_PAM_CONFDIR";
// A service name longer than this is not a PAM service file's name.
constexpr DWORD kMaxServiceChars = 255;
// getpwnam_r's buffer when the system does not suggest one, and its limit.
constexpr std::size_t kDefaultPasswdBuffer = 16384;
constexpr std::size_t kMaxPasswdBuffer = 1 << 20;
// The first guess at an account's group count, and the most that is believed
// (the kernel's NGROUPS_MAX).
constexpr int kGroupsGuess = 32;
constexpr int kMaxGroups = 65536;

void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// The password as UTF-8, written into one buffer of the final size's upper
// bound (three bytes a unit), so that no copy of it is left behind by a
// growing string; false for a lone surrogate.
bool PasswordToUtf8(const char16_t* password, std::string* out) {
  Wipe(*out);
  std::size_t units = 0;
  while (password[units] != u'\0') ++units;
  out->reserve(3 * units);
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = password[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && password[i + 1] >= 0xDC00 && password[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (password[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      Wipe(*out);
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

std::string PamService() {
  const auto value = velk::RegGetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", u"CredentialPamService");
  if (value && !value->empty() && value->size() <= kMaxServiceChars) return velk::Utf16ToUtf8(*value);
  return kDefaultPamService;
}

// The one mapping of PAM results to Win32 logon errors.
DWORD Win32FromPam(int result) {
  switch (result) {
    case PAM_SUCCESS:
      return ERROR_SUCCESS;
    case PAM_USER_UNKNOWN:
    case PAM_AUTH_ERR:
    case PAM_CRED_INSUFFICIENT:
    case PAM_MAXTRIES:
    case PAM_CONV_ERR:
      return ERROR_LOGON_FAILURE;
    case PAM_ACCT_EXPIRED:
      return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return ERROR_PASSWORD_MUST_CHANGE;
    case PAM_PERM_DENIED:
      return ERROR_ACCOUNT_RESTRICTION;
    case PAM_AUTHINFO_UNAVAIL:
      return ERROR_NO_LOGON_SERVERS;
    case PAM_BUF_ERR:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INTERNAL_ERROR;
  }
}

// Answers the password prompt with the password (appdata) and takes note of
// informational messages; any other question ends the conversation.
int Conversation(int count, const struct pam_message** messages, struct pam_response** responses, void* appdata) {
  if (count <= 0 || messages == nullptr || responses == nullptr) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        replies[i].resp = strdup(static_cast<const char*>(appdata));
        if (replies[i].resp == nullptr) {
          for (int j = 0; j < i; ++j) {
            if (replies[j].resp != nullptr) explicit_bzero(replies[j].resp, strlen(replies[j].resp));
            std::free(replies[j].resp);
          }
          std::free(replies);
          return PAM_BUF_ERR;
        }
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        for (int j = 0; j < i; ++j) {
          if (replies[j].resp != nullptr) explicit_bzero(replies[j].resp, strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
        std::free(replies);
        return PAM_CONV_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

int Authenticate(const std::string& user, const std::string& password) {
  const std::string service = PamService();
  const pam_conv conversation{&Conversation, const_cast<char*>(password.c_str())};
  pam_handle_t* handle = nullptr;
  const char* confDir = std::getenv(kConfDirVariable);
  int result = confDir != nullptr && confDir[0] != '\0'
                   ? pam_start_confdir(service.c_str(), user.c_str(), &conversation, confDir, &handle)
                   : pam_start(service.c_str(), user.c_str(), &conversation, &handle);
  if (result != PAM_SUCCESS) return result;
  result = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(handle, result);
  return result;
}

// The account's groups: the primary group and every group that lists it.
bool LookUpGroups(const std::string& user, gid_t gid, std::vector<gid_t>* groups) {
  int count = kGroupsGuess;
  for (;;) {
    groups->resize(static_cast<std::size_t>(count));
    int found = count;
    if (getgrouplist(user.c_str(), gid, groups->data(), &found) >= 0) {
      groups->resize(static_cast<std::size_t>(found));
      return true;
    }
    if (found <= count || found > kMaxGroups) return false;
    count = found;
  }
}

// The account's user id and primary group id; false when there is no such
// account.
bool LookUpAccount(const std::string& user, uid_t* uid, gid_t* gid) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : kDefaultPasswdBuffer;
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int err = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && size < kMaxPasswdBuffer) {
      size *= 2;
      continue;
    }
    if (err != 0 || found == nullptr) return false;
    *uid = found->pw_uid;
    *gid = found->pw_gid;
    return true;
  }
}

}  // namespace

BOOL LogonUserW(LPCWSTR user, LPCWSTR domain, LPCWSTR password, DWORD, DWORD, LogonToken** token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (domain != nullptr && domain[0] != u'\0' && !(domain[0] == u'.' && domain[1] == u'\0')) {
    SetLastError(ERROR_NO_SUCH_DOMAIN);
    return FALSE;
  }
  std::string name, secret;
  if (user == nullptr || user[0] == u'\0' || !velk::Utf16ToUtf8Strict(user, &name) ||
      name.find('\0') != std::string::npos || !PasswordToUtf8(password == nullptr ? u"" : password, &secret)) {
    Wipe(secret);
    SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  // The account check is the process's, also on a thread that impersonates.
  ProcessIdentityScope asProcess;
  const int result = Authenticate(name, secret);
  Wipe(secret);
  DWORD error = Win32FromPam(result);
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (error == ERROR_SUCCESS && (!LookUpAccount(name, &uid, &gid) || !LookUpGroups(name, gid, &groups)))
    error = ERROR_LOGON_FAILURE;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  *token = new (std::nothrow) LogonToken{uid, gid, std::move(groups)};
  if (*token == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL CloseLogonToken(LogonToken* token) {
  delete token;
  return TRUE;
}
