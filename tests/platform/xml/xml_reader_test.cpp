// The reader: what it delivers for the documents the writer makes, and what
// it refuses (document types, entities) so a request body cannot steer it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/xml/xml_reader.h"
#include "platform/xml/xml_writer.h"

namespace {

struct Node {
  velk::XmlNodeType type;
  std::string name;
  std::string value;
};

// Reads the whole document; the last result is returned through end.
std::vector<Node> ReadAll(const std::string& doc, velk::XmlReadResult* end) {
  std::vector<Node> nodes;
  auto reader = velk::XmlReader::Create(doc.data(), doc.size());
  EXPECT_NE(reader, nullptr);
  if (!reader) return nodes;
  velk::XmlReadResult r;
  while ((r = reader->Read()) == velk::XmlReadResult::kNode) {
    std::string name = reader->Prefix().empty() ? reader->LocalName() : reader->Prefix() + ":" + reader->LocalName();
    nodes.push_back({reader->NodeType(), name, reader->Value()});
  }
  *end = r;
  return nodes;
}

TEST(XmlReaderTest, ReadsBackWhatTheWriterEscaped) {
  velk::XmlWriter w;
  ASSERT_TRUE(w.WriteStartDocument());
  ASSERT_TRUE(w.WriteStartElement(u"params"));
  ASSERT_TRUE(w.WriteElementString(u"file", u"/up/a&b<c>\r\n\uD55C.tmp"));
  ASSERT_TRUE(w.WriteEndDocument());
  velk::XmlReadResult end;
  auto nodes = ReadAll(w.Bytes(), &end);
  EXPECT_EQ(end, velk::XmlReadResult::kEnd);
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(nodes[1].type, velk::XmlNodeType::kElement);
  EXPECT_EQ(nodes[1].name, "file");
  EXPECT_EQ(nodes[2].type, velk::XmlNodeType::kText);
  EXPECT_EQ(nodes[2].value, "/up/a&b<c>\r\n\xED\x95\x9C.tmp");
}

TEST(XmlReaderTest, KindsOfNodes) {
  velk::XmlReadResult end;
  auto nodes = ReadAll("<a:r xmlns:a='u'> <![CDATA[c]]><!--k--><?pi x?>t&#65;&amp;</a:r>", &end);
  EXPECT_EQ(end, velk::XmlReadResult::kEnd);
  ASSERT_EQ(nodes.size(), 7u);
  EXPECT_EQ(nodes[0].name, "a:r");
  EXPECT_EQ(nodes[1].type, velk::XmlNodeType::kWhitespace);
  EXPECT_EQ(nodes[2].type, velk::XmlNodeType::kCData);
  EXPECT_EQ(nodes[3].type, velk::XmlNodeType::kComment);
  EXPECT_EQ(nodes[4].type, velk::XmlNodeType::kProcessingInstruction);
  EXPECT_EQ(nodes[5].type, velk::XmlNodeType::kText);
  EXPECT_EQ(nodes[5].value, "tA&");
  EXPECT_EQ(nodes[6].type, velk::XmlNodeType::kEndElement);
}

struct RefusedDoc {
  const char* name;
  std::string doc;
};

class XmlReaderRefusalTest : public testing::TestWithParam<RefusedDoc> {};

// None of these may deliver the entity's text, and none may end well.
TEST_P(XmlReaderRefusalTest, RefusesWithoutExpanding) {
  velk::XmlReadResult end;
  auto nodes = ReadAll(GetParam().doc, &end);
  EXPECT_EQ(end, velk::XmlReadResult::kError);
  for (const Node& n : nodes) {
    EXPECT_EQ(n.value.find("SECRET"), std::string::npos);
    EXPECT_EQ(n.value.find("root:"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, XmlReaderRefusalTest,
    testing::Values(
        RefusedDoc{"doctype_plain", "<!DOCTYPE p><p><file>x</file></p>"},
        RefusedDoc{"internal_entity", "<!DOCTYPE p [<!ENTITY e 'SECRET'>]><p><file>&e;</file></p>"},
        RefusedDoc{"external_entity", "<!DOCTYPE p [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><p><file>&e;</file></p>"},
        RefusedDoc{"laughs",
                   "<!DOCTYPE p [<!ENTITY a 'SECRETSECRET'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>"
                   "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;'>]><p>&c;</p>"},
        RefusedDoc{"undefined_entity", "<p><file>&e;</file></p>"},
        RefusedDoc{"unclosed", "<p><file>x</file>"},
        RefusedDoc{"garbage", "\x01\x02not xml"}),
    [](const testing::TestParamInfo<RefusedDoc>& info) { return std::string(info.param.name); });

TEST(XmlReaderTest, EmptyInputIsAnError) {
  velk::XmlReadResult end;
  auto reader = velk::XmlReader::Create("", 0);
  if (reader) {
    end = reader->Read();
    EXPECT_EQ(end, velk::XmlReadResult::kError);
  }
}

}  // namespace
