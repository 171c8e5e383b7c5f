#include "shared/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/ptr_list.h"

namespace {

enum class Mode { Strip, Keep, WithQuotes };

// Runs a tokenizer to its end and records every token with the result of its call.
std::vector<std::string> Tokens(const char* text, const char* delims, Mode mode, std::size_t size = 64) {
  CTokenizer tok(text, delims);
  std::vector<std::string> out;
  std::vector<char> buf(size);
  for (int guard = 0; guard < 100; ++guard) {
    bool ok = mode == Mode::WithQuotes ? tok.NextTokenWithQuotes(buf.data(), size)
                                       : tok.NextToken(buf.data(), size, mode == Mode::Strip);
    if (!ok) {
      if (buf[0] != 0) out.push_back("!" + std::string(buf.data()));  // did not fit
      break;
    }
    out.emplace_back(buf.data());
  }
  return out;
}

struct Case {
  const char* text;
  const char* delims;
  Mode mode;
  std::size_t size;
  std::vector<std::string> expected;
};

TEST(Tokenizer, Table) {
  const Case cases[] = {
      // The Content-Disposition value of a multipart part.
      {"form-data; name=\"a b\"; filename=\"\"", ";= ", Mode::Strip, 64, {"form-data", "name", "a b", "filename", ""}},
      {"  a  b ", " ", Mode::Strip, 64, {"a", "b"}},
      {"", " ", Mode::Strip, 64, {}},
      {"   ", " ", Mode::Strip, 64, {}},
      // An unclosed quote runs to the end of the text, delimiters included.
      {"check \"/tmp/a b\r\n", " \r\n", Mode::Strip, 64, {"check", "/tmp/a b\r\n"}},
      // A quote inside an unquoted token is an ordinary character.
      {"ab\"c d", " ", Mode::Strip, 64, {"ab\"c", "d"}},
      // Without stripping, quotes are ordinary characters.
      {"\"a b\" c", " ", Mode::Keep, 64, {"\"a", "b\"", "c"}},
      {"\"a b\" c", " ", Mode::WithQuotes, 64, {"\"a b\"", "c"}},
      {"x=\"1&2\"&y=3", "&", Mode::WithQuotes, 64, {"x=\"1&2\"", "y=3"}},
      // A token longer than the buffer fails with its first size - 1 characters.
      {"abcdef gh", " ", Mode::Strip, 4, {"!abc"}},
      {"ab cd", " ", Mode::Strip, 3, {"ab", "cd"}},
      {"\"abcd\"", " ", Mode::Strip, 4, {"!abc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tokens(c.text, c.delims, c.mode, c.size), c.expected) << "text: " << c.text;
  }
}

TEST(Tokenizer, NullTextOrBufferGivesNoToken) {
  char buf[8] = "x";
  CTokenizer none(nullptr, " ");
  EXPECT_FALSE(none.NextToken(buf, sizeof buf, true));
  EXPECT_EQ(buf[0], 0);
  CTokenizer tok("a", " ");
  EXPECT_FALSE(tok.NextToken(nullptr, 8, true));
  EXPECT_FALSE(tok.NextToken(buf, 0, true));
}

TEST(Tokenizer, OverlongTokenLeavesPositionInsideIt) {
  CTokenizer tok("abcdef gh", " ");
  char buf[4];
  EXPECT_FALSE(tok.NextToken(buf, sizeof buf, false));
  EXPECT_STREQ(buf, "abc");
  EXPECT_TRUE(tok.NextToken(buf, sizeof buf, false));
  EXPECT_STREQ(buf, "def");
  EXPECT_TRUE(tok.NextToken(buf, sizeof buf, false));
  EXPECT_STREQ(buf, "gh");
}

TEST(Tokenizer, WideSplitsSplitRequestHeader) {
  CTokenizerW tok(u"3/10", u"/");
  WCHAR buf[32];
  ASSERT_TRUE(tok.NextToken(buf, 32, true));
  EXPECT_EQ(std::u16string(buf), u"3");
  ASSERT_TRUE(tok.NextToken(buf, 32, true));
  EXPECT_EQ(std::u16string(buf), u"10");
  EXPECT_FALSE(tok.NextToken(buf, 32, true));
}

TEST(PtrList, OutsideIndexGivesNull) {
  int a = 1, b = 2;
  std::vector<int*> list{&a, &b};
  EXPECT_EQ(Util::PtrListAt(list, 1), &b);
  EXPECT_EQ(Util::PtrListAt(list, 2), nullptr);
  EXPECT_EQ(Util::PtrListAt(list, -1), nullptr);
}

}  // namespace
