// The tag parser: tokens, attributes, entities, the tree it builds, its
// structure errors, and text that ends inside a tag or runs long.
#include "upload/tag_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  CTagElement root{u"root", false};
  int result = -1;
};

std::unique_ptr<Parsed> Parse(std::u16string_view text) {
  auto p = std::make_unique<Parsed>();
  CTagParser parser(text, &p->root);
  p->result = parser.Parse();
  return p;
}

// The tree as text: elements as name[attr=value,...](children), text runs in quotes.
std::u16string Dump(const CTagElement& e) {
  if (e.IsText()) return u"'" + e.GetName() + u"'";
  std::u16string s = e.GetName();
  if (e.GetChildCount() > 0) {
    s += u"(";
    for (std::size_t i = 0; i < e.GetChildCount(); ++i) s += (i ? u"," : u"") + Dump(*e.GetChild(i));
    s += u")";
  }
  return s;
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(TagParserHelpers, HashFoldsAsciiCaseOnly) {
  EXPECT_EQ(HashTagName(u"type"), HashTagName(u"TYPE"));
  EXPECT_EQ(HashTagName(u""), 0);
  // h = 'A' = 65 -> 65 % 7 = 2; "AB" = 66 + 37 * 65 = 2471 -> 0.
  EXPECT_EQ(HashTagName(u"a"), 2);
  EXPECT_EQ(HashTagName(u"ab"), 2471 % 7);
  // A long name wraps to a negative 32-bit value and still lands in 0..6.
  const int bucket = HashTagName(u"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz");
  EXPECT_GE(bucket, 0);
  EXPECT_LT(bucket, 7);
  EXPECT_EQ(CompareTagNamesNoCase(u"Version", u"VERSION"), 0);
  EXPECT_NE(CompareTagNamesNoCase(u"\u00e9", u"\u00c9"), 0);  // only a-z fold
  EXPECT_LT(CompareTagNamesNoCase(u"ab", u"abc"), 0);
}

TEST(TagParserHelpers, EntityDecoding) {
  const struct {
    std::u16string_view in, out;
  } cases[] = {
      {u"a &amp; b", u"a & b"}, {u"&lt;x&gt;", u"<x>"},     {u"&dq;q&dq;", u"\"q\""},
      {u"&quot;", u"&quot;"},   {u"&apos;&#65;", u"&apos;&#65;"}, {u"&amp;lt;", u"&lt;"},
      {u"a&b", u"a&b"},         {u"&", u"&"},               {u"&lt", u"&lt"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeTagEntities(c.in), c.out) << Narrow(std::u16string(c.in));
}

TEST(TagElement, AttributesMatchWithoutCaseAndKeepTheFirstValue) {
  CTagElement e(u"x", false);
  e.SetAttribute(u"type", u"byte");
  e.SetAttribute(u"TYPE", u"word");
  e.SetAttribute(u"v", u"&lt;1&gt;");
  EXPECT_EQ(e.GetAttribute(u"Type"), u"byte");
  EXPECT_EQ(e.GetAttribute(u"v"), u"<1>");
  EXPECT_EQ(e.GetAttribute(u"missing"), u"");
  EXPECT_EQ(e.GetAttributeCount(), 2u);
  EXPECT_EQ(e.GetChild(0), nullptr);
  EXPECT_EQ(CTagElement(u"a&amp;b", false).GetName(), u"a&b");
}

TEST(TagParser, TreesOfTheEdgeCases) {
  const struct {
    const char16_t* text;
    int result;
    const char16_t* tree;
  } cases[] = {
      // Blank indentation becomes text runs; tabs, CR and LF alone do not.
      {u"<a>  <b/>  </a>", 0, u"root(a('  ',b,'  '))"},
      {u"<a>\r\n\t<b/>\r\n</a>", 0, u"root(a(b))"},
      // The end tag of b closes b; of a closes b and a.
      {u"<a><b></b><c/></a>", 0, u"root(a(b,c))"},
      {u"<a><b><c></a><d/>", 0, u"root(a(b(c)),d)"},
      // An end tag with no open element of that name empties the stack: 100.
      {u"<a></x><b/>", 100, u"root(a)"},
      // A start tag after the outermost element was closed: 100.
      {u"</root><b/>", 100, u"root"},
      // Text after the outermost element was closed is dropped.
      {u"</root>tail", 0, u"root"},
      // A comment is a text run up to the next "<".
      {u"<a><!-- note --><b/></a>", 0, u"root(a('<!-- note -->',b))"},
      // A "<" and a letter inside a comment opens a tag.
      {u"<a><!-- x<y --></a>", 0, u"root(a('<!-- x',y))"},
      // Unclosed elements stay open; end of text is not an error.
      {u"<a><b>text", 0, u"root(a(b('text')))"},
      // A tag cut off by the end of the text.
      {u"<a x=\"1", 0, u"root(a)"},
      {u"<a", 0, u"root(a)"},
      {u"<", 0, u"root('<')"},
      {u"<1><_/></1>", 0, u"root(1(_))"},
      {u"a < b", 0, u"root('a ','< b')"},
      // Entities in text runs and names are decoded.
      {u"<a>x &amp; y</a>", 0, u"root(a('x & y'))"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.text);
    EXPECT_EQ(p->result, c.result) << Narrow(c.text);
    EXPECT_EQ(Narrow(Dump(p->root)), Narrow(c.tree)) << Narrow(c.text);
  }
}

TEST(TagParser, DeclarationAttributesLandOnTheRoot) {
  auto p = Parse(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<formats version=\"1\"></formats>");
  EXPECT_EQ(p->result, 0);
  EXPECT_EQ(p->root.GetAttribute(u"version"), u"1.0");
  EXPECT_EQ(p->root.GetAttribute(u"encoding"), u"utf-8");
  ASSERT_EQ(p->root.GetChildCount(), 1u);
  EXPECT_EQ(p->root.GetChild(0)->GetAttribute(u"version"), u"1");
  // The root's own attributes win over a later instruction's.
  auto q = Parse(u"<?a k=\"1\"?><?b k=\"2\"?>");
  EXPECT_EQ(q->root.GetAttribute(u"k"), u"1");
}

TEST(TagParser, AttributeForms) {
  const struct {
    const char16_t* text;
    const char16_t* name;
    const char16_t* value;
  } cases[] = {
      {u"<m TYPE=\"byte\"/>", u"type", u"byte"},
      {u"<m type=\"byte\" type=\"word\"/>", u"type", u"byte"},
      {u"<m v=\"&lt;&quot;\"/>", u"v", u"<&quot;"},
      {u"<m v=a b=c>", u"v", u"a"},
      {u"<m v=a b=c>", u"b", u"c"},
      {u"<m v=abc>", u"v", u"abc"},
      {u"<m v='a b'>", u"v", u"'a"},
      {u"<m v = \"x y\" >", u"v", u"x y"},
      {u"<m v=\"1\"w=\"2\">", u"w", u"2"},
      // A bare name directly before ">" runs on past it.
      {u"<m flag>text</m>", u"flag>text</m>", u""},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.text);
    ASSERT_GE(p->root.GetChildCount(), 1u) << Narrow(c.text);
    EXPECT_EQ(p->root.GetChild(0)->GetAttribute(c.name), c.value) << Narrow(c.text);
  }
}

TEST(TagParser, EmptyTagsNeedAQuotedOrNoLastValue) {
  // "/>" after a quoted value or a name ends an empty-element tag; a bare
  // value takes the "/" in.
  auto p = Parse(u"<a><b v=\"1\"/><c/><d v=1/><e/></a>");
  EXPECT_EQ(Narrow(Dump(p->root)), "root(a(b,c,d(e)))");
  EXPECT_EQ(p->root.GetChild(0)->GetChild(2)->GetAttribute(u"v"), u"1/");
}

TEST(TagParser, TokenKinds) {
  const std::u16string text = u"<?pi a=\"1\"?><s><e/></s>run";
  CTagElement root(u"root", false);
  CTagParser parser(text, &root);
  std::u16string value;
  const std::vector<std::pair<int, std::u16string>> expected = {
      {0, u"pi"}, {1, u"s"}, {3, u"e"}, {2, u"s"}, {4, u"run"}, {5, u""}, {5, u""}};
  for (const auto& [kind, name] : expected) {
    EXPECT_EQ(parser.NextToken(&value), kind);
    EXPECT_EQ(value, name);
  }
}

TEST(TagParser, LongNamesAndRunsAreCutIntoTokens) {
  const std::u16string fifty(50, u'n');
  // A name of 50 characters ends the token; the rest of the tag is text.
  auto p = Parse(u"<" + fifty + u"x a=\"1\">");
  ASSERT_EQ(p->root.GetChildCount(), 1u);
  const CTagElement* e = p->root.GetChild(0);
  EXPECT_EQ(e->GetName(), fifty);
  EXPECT_EQ(e->GetAttributeCount(), 0u);
  ASSERT_EQ(e->GetChildCount(), 1u);
  EXPECT_EQ(e->GetChild(0)->GetName(), u"x a=\"1\">");
  // 49 characters is a whole name.
  auto q = Parse(u"<" + fifty.substr(1) + u" a=\"1\">");
  EXPECT_EQ(q->root.GetChild(0)->GetAttribute(u"a"), u"1");

  const std::u16string run(CTagParser::kMaxTextRun + 10, u'r');
  auto r = Parse(u"<a>" + run + u"</a>");
  const CTagElement* a = r->root.GetChild(0);
  ASSERT_EQ(a->GetChildCount(), 2u);
  EXPECT_EQ(a->GetChild(0)->GetName().size(), CTagParser::kMaxTextRun);
  EXPECT_EQ(a->GetChild(1)->GetName().size(), 10u);
}

TEST(TagParser, DeepTreesAreFreedWithoutRecursion) {
  std::u16string text;
  for (int i = 0; i < 300000; ++i) text += u"<a>";
  auto p = Parse(text);
  EXPECT_EQ(p->result, 0);
  const CTagElement* e = &p->root;
  int depth = 0;
  while (e->GetChildCount() > 0) {
    e = e->GetChild(0);
    ++depth;
  }
  EXPECT_EQ(depth, 300000);
  p.reset();  // must not overflow the stack
}

}  // namespace
