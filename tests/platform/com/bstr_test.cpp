/*
 * Checks the BSTR helpers by how they lay out memory and report lengths. SysAllocString,
 * SysAllocStringLen and SysAllocStringByteLen build strings, and SysStringLen and SysStringByteLen
 * read them back. Each test frees what it allocates with SysFreeString, or leaves its string to
 * SysReAllocString. A null BSTR reads as length zero. An empty string is a real allocation holding
 * only a terminator.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/automation.h"

namespace {

TEST(AutomationBstr, NullIsDistinctFromEmpty) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], u'\0');
  SysFreeString(empty);
  SysFreeString(nullptr);
}

TEST(AutomationBstr, LengthPrefixAndTerminator) {
  BSTR b = SysAllocString(u"hello");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  std::uint32_t prefix;
  // The byte count sits in the four bytes just before the returned pointer, so "hello" stores 10
  // (5 UTF-16 units times 2), not 5.
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(b[5], u'\0');
  SysFreeString(b);
}

TEST(AutomationBstr, EmbeddedNulKept) {
  const char16_t text[] = {u'a', 0, u'b'};
  BSTR b = SysAllocStringLen(text, 3);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[2], u'b');
  EXPECT_EQ(b[3], u'\0');
  SysFreeString(b);
}

TEST(AutomationBstr, ByteLenOddLengthsAndNulAfterData) {
  for (UINT len : {0u, 1u, 2u, 3u, 7u}) {
    // Byte lengths need not be even: for len 3 SysStringLen reports 3 / 2 = 1 unit. Two zero bytes
    // still follow the data, so bytes[3] and bytes[4] are both 0.
    BSTR b = SysAllocStringByteLen("abcdefg", len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), len);
    EXPECT_EQ(SysStringLen(b), len / 2);
    const char* bytes = reinterpret_cast<const char*>(b);
    EXPECT_EQ(std::memcmp(bytes, "abcdefg", len), 0);
    EXPECT_EQ(bytes[len], 0);
    EXPECT_EQ(bytes[len + 1], 0);
    SysFreeString(b);
  }
}

TEST(AutomationBstr, NullSourceGivesUninitialisedBufferOfTheLength) {
  BSTR b = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 4u);
  EXPECT_EQ(b[4], u'\0');
  SysFreeString(b);
  BSTR c = SysAllocStringByteLen(nullptr, 3);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(SysStringByteLen(c), 3u);
  SysFreeString(c);
}

TEST(AutomationBstr, TooLongIsRefused) {
  // Lengths this large are refused with a null result.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFFu), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(AutomationBstr, ReAllocFromItsOwnContents) {
  BSTR b = SysAllocString(u"abcdef");
  // b + 2 points into the buffer being replaced, so the new contents must be copied before the old
  // buffer is released.
  ASSERT_TRUE(SysReAllocString(&b, b + 2));
  EXPECT_EQ(std::u16string_view(b, SysStringLen(b)), u"cdef");
  ASSERT_TRUE(SysReAllocStringLen(&b, b, 2));
  EXPECT_EQ(std::u16string_view(b, SysStringLen(b)), u"cd");
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

}  // namespace
