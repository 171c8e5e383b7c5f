// The logon through PAM, on a private PAM configuration: accepted and refused
// passwords, refused accounts, the service named by the registry, and tokens
// that impersonation takes on.
#include "platform/win32/logon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "tests/platform/win32/pam_fixture.h"

namespace {

using pam_test::kPassword;
using pam_test::PamFixture;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class Logon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pam_.ready());
    if (geteuid() != 0) GTEST_SKIP() << "PAM's password check and impersonation need root";
    registry_ = pam_.dir() + "/registry";
    std::filesystem::create_directories(registry_);
    setenv("VELK_REGISTRY_DIR", registry_.c_str(), 1);
  }
  void TearDown() override { unsetenv("VELK_REGISTRY_DIR"); }

  static DWORD TryLogon(const std::u16string& user, const std::u16string& password, LogonToken** token) {
    SetLastError(0);
    if (LogonUserW(user.c_str(), nullptr, password.c_str(), LOGON32_LOGON_NETWORK_CLEARTEXT, LOGON32_PROVIDER_DEFAULT,
                   token))
      return 0;
    return GetLastError();
  }

  static void SetService(const char16_t* name) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string value(name);
    ASSERT_EQ(RegSetValueExW(key, u"CredentialPamService", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  PamFixture pam_;
  std::string registry_;
};

TEST_F(Logon, RightPasswordGivesTheAccountsIds) {
  LogonToken* token = nullptr;
  ASSERT_EQ(TryLogon(u"nobody", Wide(kPassword), &token), 0u);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->uid, PamFixture::UserId());
  EXPECT_EQ(token->gid, PamFixture::GroupId());
  EXPECT_EQ(pam_.Logons(), 1);

  // The token is what impersonation takes on: a file made meanwhile is the account's.
  const std::string file = pam_.dir() + "/made-as-user";
  ::chmod(pam_.dir().c_str(), 0777);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  RevertToSelf();
  ::chmod(pam_.dir().c_str(), 0755);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, PamFixture::UserId());
  EXPECT_TRUE(CloseLogonToken(token));
}

struct Refusal {
  const char* what;
  std::u16string user;
  std::u16string password;
  const char16_t* service;  // null: the default service
  const char16_t* domain;
  DWORD error;
};

TEST_F(Logon, RefusalsSetTheLastError) {
  const Refusal cases[] = {
      {"wrong password", u"nobody", u"guess", nullptr, nullptr, ERROR_LOGON_FAILURE},
      {"empty password", u"nobody", u"", nullptr, nullptr, ERROR_LOGON_FAILURE},
      {"unknown user", u"no-such-user-velk", Wide(kPassword), nullptr, nullptr, ERROR_LOGON_FAILURE},
      {"empty user", u"", Wide(kPassword), nullptr, nullptr, ERROR_LOGON_FAILURE},
      {"service that denies", u"nobody", Wide(kPassword), u"velkdeny", nullptr, ERROR_LOGON_FAILURE},
      {"other domain", u"nobody", Wide(kPassword), nullptr, u"CORP", ERROR_NO_SUCH_DOMAIN},
  };
  for (const Refusal& c : cases) {
    SetService(c.service != nullptr ? c.service : u"velkupload");
    LogonToken* token = reinterpret_cast<LogonToken*>(1);
    SetLastError(0);
    EXPECT_FALSE(LogonUserW(c.user.c_str(), c.domain, c.password.c_str(), LOGON32_LOGON_NETWORK_CLEARTEXT,
                            LOGON32_PROVIDER_DEFAULT, &token))
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(token, nullptr) << c.what;
  }
}

TEST_F(Logon, ServiceComesFromTheRegistry) {
  LogonToken* token = nullptr;
  SetService(u"velkdeny");
  EXPECT_EQ(TryLogon(u"nobody", Wide(kPassword), &token), ERROR_LOGON_FAILURE);
  SetService(u"velkupload");
  ASSERT_EQ(TryLogon(u"nobody", Wide(kPassword), &token), 0u);
  CloseLogonToken(token);
}

TEST_F(Logon, AnImpersonatingThreadLogsOnAsTheProcessAndStaysImpersonating) {
  LogonToken* token = nullptr;
  ASSERT_EQ(TryLogon(u"nobody", Wide(kPassword), &token), 0u);
  // The service file is root's alone: only the process can read it.
  ::chmod((pam_.dir() + "/velkupload").c_str(), 0600);
  const std::string files = pam_.dir() + "/files";
  std::filesystem::create_directory(files);
  ::chmod(files.c_str(), 0777);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  LogonToken* second = nullptr;
  const DWORD error = TryLogon(u"nobody", Wide(kPassword), &second);
  const std::string file = files + "/still-user";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  RevertToSelf();
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(pam_.Logons(), 2);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, PamFixture::UserId());
  CloseLogonToken(second);
  CloseLogonToken(token);
}

std::vector<gid_t> ThreadGroups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

TEST_F(Logon, ImpersonationTakesTheAccountsGroupsNotTheProcesss) {
  LogonToken* token = nullptr;
  ASSERT_EQ(TryLogon(u"nobody", Wide(kPassword), &token), 0u);
  EXPECT_NE(std::find(token->groups.begin(), token->groups.end(), token->gid), token->groups.end());
  // This thread gets a supplementary group that the account is not in (the
  // system call changes this thread only), as a server started from a root
  // shell has root's group.
  const std::vector<gid_t> original = ThreadGroups();
  gid_t foreign = 0;
  while (std::find(token->groups.begin(), token->groups.end(), foreign) != token->groups.end()) ++foreign;
  const std::vector<gid_t> own{foreign};
  ASSERT_EQ(syscall(SYS_setgroups, own.size(), own.data()), 0);
  const std::string file = pam_.dir() + "/group-only";
  {
    std::ofstream out(file);
    out << "for the group";
  }
  ASSERT_EQ(::chown(file.c_str(), 0, foreign), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  const std::vector<gid_t> impersonated = ThreadGroups();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int error = errno;
  EXPECT_TRUE(RevertToSelf());
  EXPECT_LT(fd, 0) << "the account read a file of the process's group " << foreign;
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(impersonated, token->groups);
  EXPECT_EQ(ThreadGroups(), own);
  syscall(SYS_setgroups, original.size(), original.data());
  CloseLogonToken(token);
}

TEST_F(Logon, PasswordsBeyondAscii) {
  const std::u16string password = u"\uBE44\uBC00 \U0001F511|\u00E9";
  pam_.SetPassword("\xEB\xB9\x84\xEB\xB0\x80 \xF0\x9F\x94\x91|\xC3\xA9");
  LogonToken* token = nullptr;
  ASSERT_EQ(TryLogon(u"nobody", password, &token), 0u);
  CloseLogonToken(token);
  // A lone surrogate is no password at all.
  const std::u16string lone(1, static_cast<char16_t>(0xD83D));
  EXPECT_EQ(TryLogon(u"nobody", lone, &token), ERROR_LOGON_FAILURE);
  EXPECT_EQ(token, nullptr);
}

TEST_F(Logon, LogonErrorsHaveSystemTexts) {
  for (const DWORD code :
       {ERROR_LOGON_FAILURE, ERROR_ACCOUNT_EXPIRED, ERROR_PASSWORD_MUST_CHANGE, ERROR_ACCOUNT_RESTRICTION,
        ERROR_NO_LOGON_SERVERS, ERROR_INTERNAL_ERROR, ERROR_NO_SUCH_DOMAIN})
    EXPECT_FALSE(FormatSystemMessage(code).empty()) << code;
}

}  // namespace
