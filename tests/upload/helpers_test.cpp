// The library's small shared helpers: URL decoding, path formatting and the
// impersonation scope.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "upload/format_path.h"
#include "library/impersonate_scope.h"
#include "library/url_decode.h"

namespace {

std::string DecodeBytes(const std::string& in) {
  std::string out(in.size() + 1, '\x7f');
  const int n = UrlDecodeBytes(in.c_str(), out.data());
  EXPECT_EQ(out[static_cast<std::size_t>(n)], '\0');
  EXPECT_LE(static_cast<std::size_t>(n), in.size());
  return out.substr(0, static_cast<std::size_t>(n));
}

TEST(UrlDecodeBytes, Table) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"a%20b+c", "a b c"},
      {"%4", "%4"},            // fewer than two characters after "%"
      {"%", "%"},
      {"%%41", "%41"},         // "%" then a non-alphanumeric: drop "%", copy the next
      {"%41%42", "AB"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"%zz", std::string(1, '\0')},     // other letters count 0
      {"%g1", std::string(1, '\x01')},   // g counts 16: 16*16+1 kept to 8 bits
      {"%4x", std::string(1, '\x40')},
      {"%-1", "-1"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBytes(c.in), c.out) << c.in;
}

TEST(UrlDecode, UsesThreadCodePageInAndGivenCodePageOut) {
  EXPECT_EQ(UrlDecode(u"a%20b+c", CP_UTF8), u"a b c");
  EXPECT_EQ(UrlDecode(u"%ED%95%9C%EA%B8%80.txt", CP_UTF8), u"한글.txt");
  EXPECT_EQ(UrlDecode(u"%C7%D1%B1%DB", 949), u"한글");
  EXPECT_EQ(UrlDecode(u"", CP_UTF8), u"");
  EXPECT_EQ(UrlDecode(nullptr, CP_UTF8), u"");
}

TEST(FormatPath, FormatsAndRefusesOverlongPaths) {
  WCHAR buffer[MAX_PATH + 1];
  EXPECT_EQ(FormatPath(buffer, u"%s/_UPLOAD_%d_%d.TMP", u"/srv/up", 12, 3), 24);
  EXPECT_EQ(std::u16string(buffer), u"/srv/up/_UPLOAD_12_3.TMP");

  const std::u16string folder(250, u'a');
  EXPECT_EQ(FormatPath(buffer, u"%s/%s", folder.c_str(), u"123456789"), MAX_PATH);
  EXPECT_EQ(FormatPath(buffer, u"%s/%s", folder.c_str(), u"1234567890"), -1);
  EXPECT_EQ(buffer[0], 0);
}

TEST(ImpersonateScope, WithoutTokenDoesNothing) {
  DWORD error = 99;
  CImpersonateScope scope(nullptr, &error);
  EXPECT_EQ(error, 0u);
}

TEST(ImpersonateScope, FilesCreatedInsideBelongToTheTokenUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take on another user's ids";
  char pattern[] = "/tmp/velk-imp-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);

  const LogonToken nobody{65534, 65534};
  {
    DWORD error = 1;
    CImpersonateScope scope(&nobody, &error);
    ASSERT_EQ(error, 0u);
    FILE* f = std::fopen((dir + "/inside").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  FILE* f = std::fopen((dir + "/after").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  struct stat inside{}, after{};
  ASSERT_EQ(stat((dir + "/inside").c_str(), &inside), 0);
  ASSERT_EQ(stat((dir + "/after").c_str(), &after), 0);
  EXPECT_EQ(inside.st_uid, 65534u);
  EXPECT_EQ(after.st_uid, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
