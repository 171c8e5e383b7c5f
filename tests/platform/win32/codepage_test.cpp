#include "platform/win32/codepage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/win32/errors.h"
#include "platform/win32/file_system.h"

namespace {

// "한글 똠방각하": 똠 exists only in the CP949 extension of EUC-KR.
const std::u16string kKorean = u"\uD55C\uAE00 \uB620\uBC29\uAC01\uD558";
const std::string kKoreanCp949 = "\xC7\xD1\xB1\xDB \x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF";

std::u16string ToWide(UINT cp, const std::string& bytes, DWORD flags = 0) {
  const int n = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
  }
  return out;
}

std::string ToBytes(UINT cp, const std::u16string& text, LPCSTR defaultChar = nullptr, BOOL* used = nullptr) {
  const int n = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, defaultChar, used);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0) {
    EXPECT_EQ(WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, defaultChar, used),
              n);
  }
  return out;
}

TEST(CodePageTest, Cp949RoundTrip) {
  EXPECT_EQ(ToBytes(949, kKorean), kKoreanCp949);
  EXPECT_EQ(ToWide(949, kKoreanCp949), kKorean);
  EXPECT_EQ(velk::WideToMultiByte(949, kKorean), kKoreanCp949);
  EXPECT_EQ(velk::MultiByteToWide(949, kKoreanCp949), kKorean);
  // EUC-KR (51949) lacks 똠.
  bool used = false;
  EXPECT_EQ(velk::WideToMultiByte(51949, u"\uD55C\uB620", &used), "\xC7\xD1?");
  EXPECT_TRUE(used);
}

struct DecodeCase {
  UINT codePage;
  std::string bytes;
  std::u16string text;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << "code page " << c.codePage; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheText) { EXPECT_EQ(ToWide(GetParam().codePage, GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(DecodeCase{1252, "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
                      // Undefined in 1252: passed through as C1 controls.
                      DecodeCase{1252, "\x81\x8D", u"\u0081\u008D"}, DecodeCase{437, "\xC9\xCD", u"\u2554\u2550"},
                      DecodeCase{28591, "\xFF", u"\u00FF"}, DecodeCase{932, "\x82\xA0", u"\u3042"},
                      DecodeCase{1200, std::string("A\0\x5C\xD5", 4), u"A\uD55C"},
                      // Undefined sequences become "?", one per byte, keeping what follows.
                      DecodeCase{949, "\xFF" "A", u"?A"}, DecodeCase{949, "a\xC7", u"a?"},
                      // An unassigned pair (iconv reports it from past its end) is
                      // one "?", at the end of the text too.
                      DecodeCase{949, "\xA2\xE8" "A", u"?A"}, DecodeCase{949, "x\xA2\xE8", u"x?"},
                      DecodeCase{949, "\xB0\xA1\xA2\xE8\xB0\xA1", u"\uAC00?\uAC00"},
                      // 1258 holds a letter back for a combining mark: the last one
                      // and the one before a bad byte are still given.
                      DecodeCase{1258, "abc", u"abc"}, DecodeCase{1258, "\x83\x81" "A", u"\u0192?A"},
                      DecodeCase{20127, "a\xE9", u"a?"},
                      // UTF-8: each ill-formed sequence becomes U+FFFD.
                      DecodeCase{CP_UTF8, "a\xFF" "b", u"a\uFFFDb"}, DecodeCase{CP_UTF8, "\xE2\x82", u"\uFFFD"},
                      DecodeCase{CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                      DecodeCase{CP_UTF8, "\xF0\x9F\x98\x80", u"\U0001F600"},
                      DecodeCase{CP_UTF8, std::string("a\0b", 3), std::u16string(u"a\0b", 3)}));

TEST(CodePageTest, InvalidCharsFlagRefusesIllFormedInput) {
  const char bad[] = "ok\xFF";
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, -1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, bad, -1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, "\xA2\xE8", 2, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  const char16_t lone[] = u"a\xD800";
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // Without the flag a lone surrogate becomes U+FFFD.
  EXPECT_EQ(ToBytes(CP_UTF8, u"a\xD800"), "a\xEF\xBF\xBD");
}

TEST(CodePageTest, NulTerminatedInputCountsTheNul) {
  EXPECT_EQ(MultiByteToWideChar(949, 0, "\xC7\xD1\xB1\xDB", -1, nullptr, 0), 3);
  char16_t wide[8];
  ASSERT_EQ(MultiByteToWideChar(949, 0, "\xC7\xD1\xB1\xDB", -1, wide, 8), 3);
  EXPECT_EQ(std::u16string(wide), u"\uD55C\uAE00");
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\uD55C", -1, nullptr, 0, nullptr, nullptr), 4);
  char bytes[8];
  ASSERT_EQ(WideCharToMultiByte(949, 0, u"\uD55C\uAE00", -1, bytes, 8, nullptr, nullptr), 5);
  EXPECT_STREQ(bytes, "\xC7\xD1\xB1\xDB");
  // With an explicit length no NUL is added.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 0), 3);
}

TEST(CodePageTest, TooSmallBufferFails) {
  char16_t wide[2];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(949, 0, "\xC7\xD1\xB1\xDB", -1, wide, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char bytes[3];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(949, 0, u"\uD55C\uAE00", 2, bytes, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(CodePageTest, BadArgumentsAreRefused) {
  char16_t wide[4];
  struct {
    UINT cp;
    DWORD flags;
    LPCSTR text;
    int length;
    DWORD error;
  } cases[] = {
      {949, 0, nullptr, 3, ERROR_INVALID_PARAMETER}, {949, 0, "abc", 0, ERROR_INVALID_PARAMETER},
      {949, 0, "abc", -2, ERROR_INVALID_PARAMETER},  {12345, 0, "abc", 3, ERROR_INVALID_PARAMETER},
      {CP_UTF8, MB_PRECOMPOSED, "abc", 3, ERROR_INVALID_FLAGS}, {949, 0x1000, "abc", 3, ERROR_INVALID_FLAGS},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.cp, c.flags, c.text, c.length, wide, 4), 0) << c.cp;
    EXPECT_EQ(GetLastError(), c.error) << c.cp << " " << c.length;
  }
  // UTF-8 has no default character.
  BOOL used = FALSE;
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePageTest, UnconvertibleCharactersBecomeTheDefaultChar) {
  BOOL used = FALSE;
  EXPECT_EQ(ToBytes(1252, u"a\uD55Cb\u20AC", nullptr, &used), "a?b\x80");
  EXPECT_TRUE(used);
  used = FALSE;
  EXPECT_EQ(ToBytes(437, u"x\U0001F600y", "*", &used), "x*y");  // a surrogate pair is one character
  EXPECT_TRUE(used);
  used = TRUE;
  EXPECT_EQ(ToBytes(1252, u"plain", nullptr, &used), "plain");
  EXPECT_FALSE(used);
  // No best-fit look-alikes: U+0100 (A with macron) is not written as "A".
  EXPECT_EQ(ToBytes(1252, u"\u0100"), "?");
  EXPECT_EQ(ToBytes(1252, u"\u0081"), "\x81");
}

TEST(CodePageTest, SymbolicCodePagesFollowTheSettings) {
  const char* acpEnv = std::getenv("VELK_ACP");
  const char* oemEnv = std::getenv("VELK_OEMCP");
  const velk::AnsiOemCodePages system = velk::CodePagesOfLocale(velk::SystemLocale());
  if (acpEnv == nullptr) {
    EXPECT_EQ(GetACP(), system.ansi);
  }
  if (oemEnv == nullptr) {
    EXPECT_EQ(GetOEMCP(), system.oem);
  }
  EXPECT_EQ(velk::ResolveCodePage(CP_ACP), GetACP());
  EXPECT_EQ(velk::ResolveCodePage(CP_OEMCP), GetOEMCP());
  EXPECT_EQ(velk::ResolveCodePage(949), 949u);
}

// The defaults a Windows system of the locale's language has.
TEST(CodePageTest, DefaultsFollowTheLocale) {
  const struct {
    const char* locale;
    UINT ansi, oem;
  } cases[] = {
      {"ko_KR.UTF-8", 949, 949}, {"ko_KR.eucKR", 949, 949}, {"ko", 949, 949},          {"ja_JP.UTF-8", 932, 932},
      {"zh_CN.UTF-8", 936, 936}, {"zh_SG.GBK", 936, 936},   {"zh_TW.UTF-8", 950, 950}, {"zh_HK.Big5-HKSCS", 950, 950},
      {"zh_TW", 950, 950},       {"en_US.UTF-8", 1252, 437}, {"de_DE@euro", 1252, 437}, {"C.UTF-8", 1252, 437},
      {"POSIX", 1252, 437},      {"", 1252, 437},           {"kok_IN", 1252, 437},
  };
  for (const auto& c : cases) {
    const velk::AnsiOemCodePages pages = velk::CodePagesOfLocale(c.locale);
    EXPECT_EQ(pages.ansi, c.ansi) << c.locale;
    EXPECT_EQ(pages.oem, c.oem) << c.locale;
  }
}

// A process of a Korean system writes Korean names in 949 without being
// told; VELK_ACP and VELK_OEMCP still override the locale.
TEST(CodePageTest, ProcessDefaultsComeFromTheSystemLocale) {
  const auto run = [](const std::string& env) {
    const std::string command = "env -u LC_ALL -u LC_CTYPE -u VELK_ACP -u VELK_OEMCP VELK_PRINT_CODE_PAGES_CHILD=1 " +
                                env + " " + velk::ResolvedPath("/proc/self/exe") +
                                " --gtest_also_run_disabled_tests --gtest_filter=CodePageTest.DISABLED_PrintDefaults 2>/dev/null | grep '^pages '";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    return out;
  };
  EXPECT_EQ(run("LANG=ko_KR.UTF-8"), "pages 949 949\n");
  EXPECT_EQ(run("LANG=ja_JP.UTF-8"), "pages 932 932\n");
  EXPECT_EQ(run("LANG=zh_TW.UTF-8 LC_CTYPE=zh_CN.UTF-8"), "pages 936 936\n");
  EXPECT_EQ(run("LANG=en_US.UTF-8"), "pages 1252 437\n");
  EXPECT_EQ(run("LANG=ko_KR.UTF-8 VELK_ACP=1252 VELK_OEMCP=850"), "pages 1252 850\n");
}

// The child of ProcessDefaultsComeFromTheSystemLocale; disabled so a plain run leaves it out.
TEST(CodePageTest, DISABLED_PrintDefaults) {
  std::printf("pages %u %u\n", GetACP(), GetOEMCP());
}

TEST(CodePageTest, ThreadAnsiCodePageIsPerThread) {
  velk::SetThreadAnsiCodePage(949);
  EXPECT_EQ(velk::ResolveCodePage(CP_THREAD_ACP), 949u);
  EXPECT_EQ(ToWide(CP_THREAD_ACP, "\xC7\xD1"), u"\uD55C");
  UINT otherThread = 0;
  std::thread t([&] { otherThread = velk::ResolveCodePage(CP_THREAD_ACP); });
  t.join();
  EXPECT_EQ(otherThread, GetACP());
  velk::SetThreadAnsiCodePage(0);
  EXPECT_EQ(velk::ResolveCodePage(CP_THREAD_ACP), GetACP());
}

TEST(CodePageTest, ValidCodePages) {
  for (UINT cp : {437u, 949u, 1252u, 932u, 936u, 950u, 51949u, 28591u, 20127u, 1200u, 65001u}) {
    EXPECT_TRUE(IsValidCodePage(cp)) << cp;
  }
  for (UINT cp : {0u, 1u, 3u, 12345u, 65002u}) EXPECT_FALSE(IsValidCodePage(cp)) << cp;
}

}  // namespace
