// The writer's exact bytes: the clients' request bodies are compared byte by
// byte by the service, so every case here is the whole document.
#include <gtest/gtest.h>

#include <string>

#include "platform/xml/xml_writer.h"

namespace {

const std::string kHead = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

struct WriterCase {
  const char* name;
  std::u16string fileText;
  std::string expectedFileBytes;  // what stands between <file> and </file>
};

class WriterEscapeTest : public testing::TestWithParam<WriterCase> {};

TEST_P(WriterEscapeTest, WritesExactBytes) {
  const WriterCase& c = GetParam();
  velk::XmlWriter w;
  ASSERT_TRUE(w.WriteStartDocument());
  ASSERT_TRUE(w.WriteStartElement(u"params"));
  ASSERT_TRUE(w.WriteElementString(u"file", c.fileText));
  ASSERT_TRUE(w.WriteEndDocument());
  EXPECT_EQ(w.Bytes(), kHead + "<params><file>" + c.expectedFileBytes + "</file></params>");
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriterEscapeTest,
    testing::Values(WriterCase{"plain", u"C:\\a.tmp", "C:\\a.tmp"},
                    WriterCase{"empty", u"", ""},
                    WriterCase{"amp_lt_gt", u"a&b<c>d", "a&amp;b&lt;c&gt;d"},
                    WriterCase{"quotes_kept_in_text", u"\"x'", "\"x'"},
                    WriterCase{"cr_as_reference", u"a\r\nb\tc", "a&#xD;\nb\tc"},
                    WriterCase{"korean_utf8", u"/up/\uD55C.tmp", "/up/\xED\x95\x9C.tmp"},
                    WriterCase{"surrogate_pair", u"\U0001F600", "\xF0\x9F\x98\x80"}),
    [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

TEST(XmlWriterTest, AddFileBodyIsExact) {
  velk::XmlWriter w;
  ASSERT_TRUE(w.WriteStartDocument());
  ASSERT_TRUE(w.WriteStartElement(u"params"));
  ASSERT_TRUE(w.WriteElementString(u"file", u"C:\\a.tmp"));
  ASSERT_TRUE(w.WriteElementString(u"lifetime", u"30"));
  ASSERT_TRUE(w.WriteFullEndElement());
  ASSERT_TRUE(w.WriteEndDocument());
  const std::string expected =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><params><file>C:\\a.tmp</file><lifetime>30</lifetime>"
      "</params>";
  EXPECT_EQ(w.Bytes(), expected);
}

TEST(XmlWriterTest, AttributesEscapeQuotesAndWhitespace) {
  velk::XmlWriter w;
  ASSERT_TRUE(w.WriteStartElement(u"a"));
  ASSERT_TRUE(w.WriteAttributeString(u"v", u"\"&<\n\t"));
  ASSERT_TRUE(w.WriteEndDocument());
  EXPECT_EQ(w.Bytes(), "<a v=\"&quot;&amp;&lt;&#xA;&#x9;\"></a>");
}

struct RefusalCase {
  const char* name;
  std::u16string element;
  std::u16string text;
};

class WriterRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(WriterRefusalTest, RefusesAndKeepsBytes) {
  const RefusalCase& c = GetParam();
  velk::XmlWriter w;
  ASSERT_TRUE(w.WriteStartDocument());
  ASSERT_TRUE(w.WriteStartElement(u"params"));
  const std::string before = w.Bytes();
  const bool ok = w.WriteStartElement(c.element) && w.WriteString(c.text);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(w.Ok());
  EXPECT_FALSE(w.WriteFullEndElement());
  // Nothing of the refused text reached the bytes.
  ASSERT_EQ(w.Bytes().compare(0, before.size(), before), 0);
  EXPECT_EQ(w.Bytes().find('x', before.size()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriterRefusalTest,
    testing::Values(RefusalCase{"control_char", u"file", u"x\u0001"},
                    RefusalCase{"lone_high_surrogate", u"file", std::u16string(u"x") + char16_t(0xD800)},
                    RefusalCase{"lone_low_surrogate", u"file", std::u16string(u"x") + char16_t(0xDC00)},
                    RefusalCase{"nul", u"file", std::u16string(u"x\0", 2)},
                    RefusalCase{"bad_name_space", u"a b", u"x"},
                    RefusalCase{"bad_name_digit", u"1a", u"x"},
                    RefusalCase{"empty_name", u"", u"x"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(XmlWriterTest, RefusesSecondRootAndEndWithoutElement) {
  velk::XmlWriter a;
  EXPECT_FALSE(a.WriteFullEndElement());
  velk::XmlWriter b;
  ASSERT_TRUE(b.WriteElementString(u"a", u""));
  EXPECT_FALSE(b.WriteStartElement(u"b"));
  velk::XmlWriter c;
  ASSERT_TRUE(c.WriteStartDocument());
  EXPECT_FALSE(c.WriteStartDocument());
}

}  // namespace

namespace {

// CDATA sections: unescaped, and a text holding "]]>" split so that the
// reader joins the sections back into the text.
TEST(XmlWriterCData, WritesSectionsSplitAtTheEndMarker) {
  struct Case {
    std::u16string text;
    std::string bytes;
  };
  const Case cases[] = {
      {u"", "<![CDATA[]]>"},
      {u"<p>a & b</p>", "<![CDATA[<p>a & b</p>]]>"},
      {u"x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"},
      {u"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
  };
  for (const Case& c : cases) {
    velk::XmlWriter w;
    ASSERT_TRUE(w.WriteStartDocument());
    ASSERT_TRUE(w.WriteStartElement(u"body"));
    ASSERT_TRUE(w.WriteCData(c.text));
    ASSERT_TRUE(w.WriteEndDocument());
    EXPECT_EQ(w.Bytes(), kHead + "<body>" + c.bytes + "</body>");
  }
}

TEST(XmlWriterCData, RefusesACharacterXmlCannotCarryAndOutsideAnElement) {
  velk::XmlWriter w;
  ASSERT_TRUE(w.WriteStartDocument());
  EXPECT_FALSE(w.WriteCData(u"x"));
  velk::XmlWriter v;
  ASSERT_TRUE(v.WriteStartDocument());
  ASSERT_TRUE(v.WriteStartElement(u"body"));
  EXPECT_FALSE(v.WriteCData(std::u16string(u"a\u0001b")));
  EXPECT_FALSE(v.Ok());
}

}  // namespace
