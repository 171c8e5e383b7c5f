// A small, forgiving reader of XML-like UTF-16 text into a tree of elements,
// made for the format detector's rule file. It knows start, end and
// empty-element tags, processing instructions, attributes with double-quoted
// or bare values, text runs and four entity references (&amp; &lt; &gt; &dq;),
// and it accepts elements that are never closed. It is not an XML parser.
//
// CTagElement is a tree node: a tag's element, or a text run (whose name is
// the text). A node owns its children and its attributes; the caller owns the
// root it hands to CTagParser, which adds everything it reads below that root.
// Attribute names match without regard to ASCII letter case.
//
// Neither class locks: a tree belongs to one thread at a time; const members
// may be called from several threads once the tree is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The attribute bucket of a name, 0 to 6: a hash over the name's units folded
// to upper case (ASCII letters only), h = unit + 37 * h in wrapping 32-bit
// signed arithmetic, taken modulo 7 and made non-negative.
int HashTagName(std::u16string_view name);
// Compares unit by unit after folding ASCII a-z to upper case; <0, 0 or >0.
int CompareTagNamesNoCase(std::u16string_view a, std::u16string_view b);
// "&amp;", "&lt;", "&gt;" and "&dq;" replaced left to right; any other "&"
// stays as it is.
std::u16string DecodeTagEntities(std::u16string_view text);

class CTagElement {
 public:
  static constexpr int kAttributeBuckets = 7;

  // The name is entity-decoded; no children, no attributes.
  CTagElement(std::u16string_view name, bool isText);
  // Deletes the children and attributes. Deep trees are freed without
  // recursion, so the depth of a tree is bounded by memory only.
  virtual ~CTagElement();
  CTagElement(const CTagElement&) = delete;
  CTagElement& operator=(const CTagElement&) = delete;

  const std::u16string& GetName() const { return name_; }
  bool IsText() const { return isText_; }

  // The child at index, or null outside 0..GetChildCount()-1.
  CTagElement* GetChild(std::size_t index) const;
  std::size_t GetChildCount() const { return children_.size(); }
  // Appends a child (taking ownership) and returns it.
  CTagElement* AppendChild(std::unique_ptr<CTagElement> child);
  // Drops every child and attribute (the name stays).
  void Clear();

  // A name that is already set (without case) keeps its first value;
  // otherwise the pair (name as given, value decoded) heads its bucket.
  void SetAttribute(std::u16string_view name, std::u16string_view value);
  // The value of the name, or an empty text when it is not set.
  const std::u16string& GetAttribute(std::u16string_view name) const;
  std::size_t GetAttributeCount() const { return attributeCount_; }

 private:
  struct Attribute {
    std::u16string name;
    std::u16string value;
    std::unique_ptr<Attribute> next;
  };

  bool isText_;
  std::u16string name_;
  std::vector<std::unique_ptr<CTagElement>> children_;
  std::unique_ptr<Attribute> buckets_[kAttributeBuckets];
  std::size_t attributeCount_ = 0;
};

class CTagParser {
 public:
  // Parse results.
  static constexpr int kOk = 0;
  static constexpr int kStructureError = 100;

  // Token kinds of NextToken.
  enum TokenKind {
    kProcessingInstruction = 0,
    kStartTag = 1,
    kEndTag = 2,
    kEmptyTag = 3,
    kTextRun = 4,
    kEndOfText = 5,
  };

  // Longest tag name and text run one token holds; the rest of a longer name
  // or run is read by the following tokens.
  static constexpr std::size_t kMaxTagName = 50;
  static constexpr std::size_t kMaxTextRun = 32769;

  // text must outlive the parser; root receives what is read (not owned).
  CTagParser(std::u16string_view text, CTagElement* root);

  // Reads the whole text: kOk when the end was reached, kStructureError on
  // an end tag without a matching open element or a tag after the outermost
  // element was closed. Elements made until then stay in the tree; elements
  // still open at the end are left open. A tag cut off by the end of the text
  // is taken as far as it goes (not an error).
  int Parse();

  // One token from the current position (exposed for tests): its kind, and
  // in *value the tag name or the text run.
  int NextToken(std::u16string* value);
  // The attributes of the tag NextToken read last, by exact name.
  const std::map<std::u16string, std::u16string>& attributes() const { return attributes_; }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char16_t Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : u'\0';
  }
  // Reads name="value" pairs up to ">" or "/>"; true when it stopped at "/>".
  bool ParseAttributes(bool processingInstruction);

  std::u16string_view text_;
  std::size_t pos_ = 0;
  std::vector<CTagElement*> open_;
  std::map<std::u16string, std::u16string> attributes_;
};
