// UTF-8 <-> UTF-16 conversion, lenient and strict.
#include <gtest/gtest.h>

#include "platform/win32/utf.h"

namespace {

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;  // lenient result
  bool valid;
};

TEST(AutomationUtf, Utf8ToUtf16Table) {
  const Utf8Case cases[] = {
      {"ascii", "abc", u"abc", true},
      {"empty", "", u"", true},
      {"two byte", "\xC3\xA9", u"\u00e9", true},
      {"three byte", "\xED\x95\x9C", u"\ud55c", true},
      {"four byte", "\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
      {"lone continuation", "a\x80" "b", u"a\uFFFDb", false},
      {"bad lead", "\xFF", u"\uFFFD", false},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD", false},
      {"overlong three", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
      {"surrogate encoded", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"truncated", "\xE2\x82", u"\uFFFD", false},
      {"truncated then ascii", "\xE2\x82x", u"\uFFFDx", false},
      {"above max", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velk::Utf8ToUtf16(c.utf8), c.utf16);
    std::u16string strict = u"junk";
    EXPECT_EQ(velk::Utf8ToUtf16Strict(c.utf8, &strict), c.valid);
    EXPECT_EQ(strict, c.valid ? c.utf16 : u"");
  }
}

TEST(AutomationUtf, Utf16ToUtf8) {
  EXPECT_EQ(velk::Utf16ToUtf8(u"a\u00e9\ud55c\U0001F600"), "a\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80");
  const std::u16string loneHigh = u"x\xD800y", loneLow = u"\xDC00";
  EXPECT_EQ(velk::Utf16ToUtf8(loneHigh), "x\xEF\xBF\xBDy");
  EXPECT_EQ(velk::Utf16ToUtf8(loneLow), "\xEF\xBF\xBD");
  std::string out = "junk";
  EXPECT_FALSE(velk::Utf16ToUtf8Strict(loneHigh, &out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(velk::Utf16ToUtf8Strict(u"ok", &out));
  EXPECT_EQ(out, "ok");
}

TEST(AutomationUtf, Cesu8KeepsSurrogatesAsUnits) {
  const std::u16string emoji = u"a\U0001F600";
  const std::string cesu = "a\xED\xA0\xBD\xED\xB8\x80";  // each surrogate on its own
  EXPECT_EQ(velk::Utf16ToCesu8(emoji), cesu);
  EXPECT_EQ(velk::Cesu8ToUtf16(cesu), emoji);
  EXPECT_EQ(velk::Cesu8ToUtf16("a\xF0\x9F\x98\x80"), emoji);  // plain UTF-8 reads the same
  const std::u16string lone = u"\xD800";
  EXPECT_EQ(velk::Cesu8ToUtf16(velk::Utf16ToCesu8(lone)), lone);
  EXPECT_EQ(velk::Cesu8ToUtf16("\xC0\x80"), u"\xFFFD\xFFFD");  // overlong stays ill-formed
  // Strict UTF-8 still refuses an encoded surrogate.
  EXPECT_EQ(velk::Utf8ToUtf16(cesu.substr(1, 3)), u"\xFFFD\xFFFD\xFFFD");
}

}  // namespace
