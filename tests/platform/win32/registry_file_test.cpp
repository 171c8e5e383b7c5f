// The store file's text form: what it looks like, that it reads back to the
// same tree, and which lines it refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/registry.h"
#include "platform/win32/registry_file.h"

namespace velk::registry {
namespace {

std::vector<BYTE> Units(std::u16string_view s) {
  std::vector<BYTE> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

TEST(RegistryFileTest, WritesAReadableText) {
  Node root;
  Node* clsid = root.MakeChild(u"CLSID", nullptr)->MakeChild(u"{ABC}", nullptr);
  clsid->SetValue(u"", REG_SZ, Units(std::u16string_view(u"Test Class\0", 11)));
  clsid->SetValue(u"Count", REG_DWORD, {0x2a, 0, 0, 0});
  clsid->SetValue(u"List", REG_MULTI_SZ, Units(std::u16string_view(u"a\0b\0\0", 5)));
  clsid->SetValue(u"Raw", REG_BINARY, {1, 0xab});
  clsid->SetValue(u"Big", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x10});
  clsid->SetValue(u"Odd", REG_SZ, {0x41});
  EXPECT_EQ(FormatRegistryText(root),
            "; velk registry 1\n"
            "[CLSID]\n"
            "[CLSID\\{ABC}]\n"
            "@=sz:\"Test Class\"\n"
            "\"Count\"=dword:0000002a\n"
            "\"List\"=multi:\"a\",\"b\"\n"
            "\"Raw\"=hex:01,ab\n"
            "\"Big\"=qword:1000000000000001\n"
            "\"Odd\"=hex(1):41\n");
}

TEST(RegistryFileTest, AwkwardNamesAndTextsReadBackUnchanged) {
  Node root;
  const std::u16string names[] = {u"100%", u"tab\there", u"new\nline", u"br]ack[et", u"\xDC00lone", u"\u00c4\u4e2d",
                                  u"quote\"back\\"};
  for (const auto& n : names) {
    Node* k = root.MakeChild(n, nullptr)->MakeChild(n, nullptr);
    k->SetValue(n, REG_SZ, Units(n + u'\0'));
    k->SetValue(n + u"2", REG_EXPAND_SZ, Units(n + u'\0'));
  }
  std::string text = FormatRegistryText(root);
  Node back;
  ASSERT_TRUE(ParseRegistryText(text, &back));
  EXPECT_EQ(FormatRegistryText(back), text);
  for (const auto& n : names) {
    Node* k = back.Child(n) ? back.Child(n)->Child(n) : nullptr;
    ASSERT_NE(k, nullptr);
    ASSERT_NE(k->FindValue(n), nullptr);
    EXPECT_EQ(k->FindValue(n)->data, Units(n + u'\0'));
    EXPECT_EQ(k->FindValue(n)->name, n);
    EXPECT_EQ(k->name, n);
  }
  // Every line is plain text: no raw control characters but the line ends.
  for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
}

TEST(RegistryFileTest, AcceptsCommentsBlankLinesAndCrLf) {
  Node root;
  ASSERT_TRUE(ParseRegistryText("; note\r\n\r\n[A\\B]\r\n\"v\"=dword:00000001\r\n", &root));
  ASSERT_NE(root.Child(u"a"), nullptr);
  ASSERT_NE(root.Child(u"a")->Child(u"b"), nullptr);
  EXPECT_NE(root.Child(u"a")->Child(u"b")->FindValue(u"V"), nullptr);
}

TEST(RegistryFileTest, RefusesMalformedLinesButKeepsTheRest) {
  const char* bad[] = {
      "\"v\"=sz:\"no key yet\"",  // a value before any key
      "[A",                       // no closing bracket
      "[A\\\\B]",                 // empty name
      "[A\\]",                    // trailing separator
      "[%00zz]",                  // bad escape
      "\"v\"=sz:\"unterminated",
      "\"v\"=sz:\"x\" trailing",
      "\"v\"=sz:\"bad \\q escape\"",
      "\"\"=sz:\"empty name\"",
      "\"v\"=dword:123",
      "\"v\"=qword:0000000000000000ff",
      "\"v\"=hex:1",
      "\"v\"=hex:01,",
      "\"v\"=hex(99999999999):00",
      "\"v\"=hex():00",
      "\"v\"=multi:",
      "\"v\"=multi:\"\"",
      "\"v\"=text:\"x\"",
      "v=sz:\"x\"",
  };
  for (const char* line : bad) {
    Node root;
    std::string text = std::string(line) + "\n[Good]\n\"ok\"=dword:00000001\n";
    EXPECT_FALSE(ParseRegistryText(text, &root)) << line;
    ASSERT_NE(root.Child(u"Good"), nullptr) << line;
    EXPECT_NE(root.Child(u"Good")->FindValue(u"ok"), nullptr) << line;
  }
}

TEST(RegistryFileTest, FoldsNamesBeyondAscii) {
  EXPECT_EQ(FoldName(u"abc\u00e4\u00df"), FoldName(u"ABC\u00c4\u00df"));
  EXPECT_NE(FoldName(u"a"), FoldName(u"b"));
}

}  // namespace
}  // namespace velk::registry
