#include "image/color_text.h"

#include <gtest/gtest.h>

namespace ImageObj {
namespace {

TEST(ParseColor, Table) {
  struct Case {
    const char16_t* text;
    std::uint32_t argb;
  } cases[] = {
      {u"#80FF0000", 0x80FF0000u},  // red at alpha 128
      {u"FF0000", 0xFFFF0000u},     // no '#', opaque
      {u"#F00", 0xFFFFFFFFu},       // three digits: opaque white
      {u"#GG0000", 0xFF000000u},    // invalid digits count 0
      {u"#00ff7f", 0xFF00FF7Fu},
      {u"", 0xFFFFFFFFu},
      {u"#", 0xFFFFFFFFu},
      {u"##112233", 0xFFFFFFFFu},   // only one '#' is skipped: 7 characters
      {u"0a0B0c0D", 0x0A0B0C0Du},
      {u"\u0141\u0142\u0143\u0144\u0145\u0146", 0xFFABCDEFu},  // low bytes A..F
  };
  for (const Case& c : cases) EXPECT_EQ(ParseColor(c.text), c.argb) << std::hex << c.argb;
  EXPECT_EQ(ParseColor(nullptr), 0xFFFFFFFFu);
}

TEST(HexDigitValue, ByLowByte) {
  EXPECT_EQ(HexDigitValue(u'0'), 0);
  EXPECT_EQ(HexDigitValue(u'9'), 9);
  EXPECT_EQ(HexDigitValue(u'a'), 10);
  EXPECT_EQ(HexDigitValue(u'F'), 15);
  EXPECT_EQ(HexDigitValue(u'g'), 0);
  EXPECT_EQ(HexDigitValue(char16_t(0x0139)), 9);
}

}  // namespace
}  // namespace ImageObj
