// The ini reader's rules: GetPrivateProfileStringW / GetPrivateProfileIntW.
#include "platform/win32/profile.h"

#include <gtest/gtest.h>

#include "platform/win32/utf.h"
#include "service_test_support.h"

namespace {

using service_test::TempFolder;
using service_test::WriteFile;

struct LookupCase {
  const char* name;
  std::string file;
  const char16_t* section;
  const char16_t* key;
  const char16_t* defaultValue;
  std::u16string expected;
};

class ProfileLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ProfileLookup, ReadsAsTheProfileApi) {
  const LookupCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder / "test.ini";
  WriteFile(path, c.file);
  WCHAR buffer[256];
  const DWORD n = GetPrivateProfileStringW(c.section, c.key, c.defaultValue, buffer, 256,
                                           velk::Utf8ToUtf16(path).c_str());
  EXPECT_EQ(std::u16string(buffer), c.expected);
  EXPECT_EQ(n, c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileLookup,
    ::testing::Values(
        LookupCase{"plain", "[a]\nk=v\n", u"a", u"k", u"d", u"v"},
        LookupCase{"section_case", "[ZkSystem]\nzk_port=1\n", u"zksystem", u"zk_port", u"", u"1"},
        LookupCase{"key_case", "[a]\nZK_PORT=2\n", u"a", u"zk_port", u"", u"2"},
        LookupCase{"first_key_wins", "[a]\nk=1\nk=2\n", u"a", u"k", u"", u"1"},
        LookupCase{"first_section_wins", "[a]\nk=1\n[A]\nk=2\nj=3\n", u"a", u"j", u"none", u"none"},
        LookupCase{"trimmed", "[ a ]\n  k  =   v w  \t\n", u"a", u"k", u"", u"v w"},
        LookupCase{"crlf", "[a]\r\nk=v\r\n", u"a", u"k", u"", u"v"},
        LookupCase{"double_quotes", "[a]\nk=\" v \"\n", u"a", u"k", u"", u" v "},
        LookupCase{"single_quotes", "[a]\nk='v'\n", u"a", u"k", u"", u"v"},
        LookupCase{"unmatched_quotes", "[a]\nk=\"v'\n", u"a", u"k", u"", u"\"v'"},
        LookupCase{"one_quote", "[a]\nk=\"\n", u"a", u"k", u"", u"\""},
        LookupCase{"missing_key_default", "[a]\nk=v\n", u"a", u"x", u"dflt  ", u"dflt"},
        LookupCase{"null_default", "[a]\n", u"a", u"x", nullptr, u""},
        LookupCase{"missing_section", "[a]\nk=v\n", u"b", u"k", u"d", u"d"},
        LookupCase{"comment", "[a]\n;k=v\nk=w\n", u"a", u"k", u"", u"w"},
        LookupCase{"before_sections", "k=v\n[a]\n", u"a", u"k", u"d", u"d"},
        LookupCase{"empty_value", "[a]\nk=\n", u"a", u"k", u"d", u""},
        LookupCase{"no_equals", "[a]\nk\n", u"a", u"k", u"d", u""},
        LookupCase{"equals_in_value", "[a]\nk=a=b\n", u"a", u"k", u"", u"a=b"},
        LookupCase{"utf8_bom", "\xEF\xBB\xBF[a]\nk=\xED\x95\x9C\n", u"a", u"k", u"", u"\uD55C"},
        LookupCase{"utf16le_bom", std::string("\xFF\xFE[\0a\0]\0\n\0k\0=\0v\0", 16), u"a", u"k", u"", u"v"},
        LookupCase{"utf16be_bom", std::string("\xFE\xFF\0[\0a\0]\0\n\0k\0=\0v", 16), u"a", u"k", u"", u"v"},
        LookupCase{"ansi", "[a]\nk=caf\xE9\n", u"a", u"k", u"", u"caf\u00E9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Profile, MissingFileGivesTheDefault) {
  WCHAR buffer[16];
  EXPECT_EQ(GetPrivateProfileStringW(u"a", u"k", u"d", buffer, 16, u"/nonexistent/velk.ini"), 1u);
  EXPECT_EQ(std::u16string(buffer), u"d");
  EXPECT_EQ(GetPrivateProfileIntW(u"a", u"k", 42, u"/nonexistent/velk.ini"), 42u);
}

TEST(Profile, CutsToTheBufferAndCountsWhatWasCopied) {
  TempFolder folder;
  const std::string path = folder / "t.ini";
  WriteFile(path, "[a]\nk=abcdef\n");
  const auto file = velk::Utf8ToUtf16(path);
  WCHAR buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(GetPrivateProfileStringW(u"a", u"k", u"", buffer, 4, file.c_str()), 3u);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(GetPrivateProfileStringW(u"a", u"k", u"", buffer, 0, file.c_str()), 0u);
  EXPECT_EQ(buffer[0], u'a');  // untouched
}

TEST(Profile, ListsSectionsAndKeysWithADoubleNul) {
  TempFolder folder;
  const std::string path = folder / "t.ini";
  WriteFile(path, "[one]\na=1\nb=2\n[two]\n");
  const auto file = velk::Utf8ToUtf16(path);
  WCHAR buffer[32];
  const DWORD sections = GetPrivateProfileStringW(nullptr, nullptr, u"", buffer, 32, file.c_str());
  EXPECT_EQ(std::u16string(buffer, sections + 1), std::u16string(u"one\0two\0\0", 9));
  const DWORD keys = GetPrivateProfileStringW(u"ONE", nullptr, u"", buffer, 32, file.c_str());
  EXPECT_EQ(std::u16string(buffer, keys + 1), std::u16string(u"a\0b\0\0", 5));
  // Cut to fit: two NULs at the end, size - 2 returned.
  const DWORD cut = GetPrivateProfileStringW(nullptr, nullptr, u"", buffer, 5, file.c_str());
  EXPECT_EQ(cut, 3u);
  EXPECT_EQ(buffer[3], 0);
  EXPECT_EQ(buffer[4], 0);
}

TEST(Profile, IntReadsLikeTheRuntime) {
  TempFolder folder;
  const std::string path = folder / "t.ini";
  WriteFile(path, "[a]\nn= 12x\nneg=-3\nnone=abc\n");
  const auto file = velk::Utf8ToUtf16(path);
  EXPECT_EQ(GetPrivateProfileIntW(u"a", u"n", 0, file.c_str()), 12u);
  EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntW(u"a", u"neg", 0, file.c_str())), -3);
  EXPECT_EQ(GetPrivateProfileIntW(u"a", u"none", 7, file.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileIntW(u"a", u"missing", 7, file.c_str()), 7u);
}

}  // namespace
