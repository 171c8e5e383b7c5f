/*
 * Builds an element tree from a token-driven parser. NextToken reads one token from pos_ and, for
 * a tag, collects its pairs into attributes_ through ParseAttributes. Parse takes the tokens in
 * order and keeps open_ as a stack of elements whose start tag was read, with the caller's root at
 * the bottom. Each new element or text run becomes a child of the top element. Every element keeps
 * its attributes in seven hashed singly linked lists, and the first value of a name wins.
 */
#include "upload/tag_parser.h"

#include <utility>

namespace {

char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c; }

// Only line breaks and tabs count as space between tokens; a space is kept and starts or joins a
// text run.
bool IsLineOrTab(char16_t c) { return c == u'\n' || c == u'\r' || c == u'\t'; }
bool IsBlankOrLineOrTab(char16_t c) { return c == u' ' || IsLineOrTab(c); }

// Characters that open a tag after "<".
bool OpensTag(char16_t c) {
  return (c >= u'A' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'/' || c == u'?';
}

struct Entity {
  std::u16string_view text;
  char16_t decoded;
};
constexpr Entity kEntities[] = {{u"&amp;", u'&'}, {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&dq;", u'"'}};

}  // namespace

// Example: "a" folds to 65, and 65 % 7 gives bucket 2; "ab" gives h = 66 + 37 * 65 = 2471, which
// is 7 * 353, so bucket 0.
int HashTagName(std::u16string_view name) {
  std::uint32_t h = 0;
  for (char16_t c : name) h = FoldAscii(c) + 37u * h;
  int bucket = static_cast<std::int32_t>(h) % CTagElement::kAttributeBuckets;
  // A hash of 2^31 or more turns negative as int32, so % can answer -6 to -1; adding 7 brings it
  // into 0..6.
  if (bucket < 0) bucket += CTagElement::kAttributeBuckets;
  return bucket;
}

int CompareTagNamesNoCase(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = FoldAscii(a[i]);
    const char16_t y = FoldAscii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// One pass left to right, and a decoded character is not read again: "&amp;lt;" gives "&lt;", not
// "<".
std::u16string DecodeTagEntities(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool decoded = false;
    if (text[i] == u'&') {
      for (const Entity& e : kEntities) {
        if (text.substr(i, e.text.size()) == e.text) {
          out.push_back(e.decoded);
          i += e.text.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out.push_back(text[i++]);
  }
  return out;
}

CTagElement::CTagElement(std::u16string_view name, bool isText) : isText_(isText), name_(DecodeTagEntities(name)) {}

CTagElement::~CTagElement() { Clear(); }

void CTagElement::Clear() {
  // Children are taken apart one level at a time from a work list, so that a
  // deeply nested tree does not recurse once per level.
  std::vector<std::unique_ptr<CTagElement>> pending = std::move(children_);
  children_.clear();
  while (!pending.empty()) {
    // The popped node is destroyed at the end of this iteration with its children already moved
    // out, so its own destructor has nothing to recurse into.
    std::unique_ptr<CTagElement> node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node->children_) pending.push_back(std::move(child));
    node->children_.clear();
  }
  // Each assignment frees one attribute after detaching the rest of its list, so a long list is
  // not freed through a chain of nested destructors.
  for (auto& head : buckets_) {
    while (head) head = std::move(head->next);
  }
  attributeCount_ = 0;
}

CTagElement* CTagElement::GetChild(std::size_t index) const {
  return index < children_.size() ? children_[index].get() : nullptr;
}

CTagElement* CTagElement::AppendChild(std::unique_ptr<CTagElement> child) {
  children_.push_back(std::move(child));
  return children_.back().get();
}

// Names compare without ASCII case, so after ("Type", "a") the call ("TYPE", "b") changes nothing;
// the name is stored as given, and only the value is entity-decoded.
void CTagElement::SetAttribute(std::u16string_view name, std::u16string_view value) {
  std::unique_ptr<Attribute>& head = buckets_[HashTagName(name)];
  for (const Attribute* a = head.get(); a != nullptr; a = a->next.get()) {
    if (CompareTagNamesNoCase(a->name, name) == 0) return;
  }
  auto pair = std::make_unique<Attribute>();
  pair->name = name;
  pair->value = DecodeTagEntities(value);
  pair->next = std::move(head);
  head = std::move(pair);
  ++attributeCount_;
}

const std::u16string& CTagElement::GetAttribute(std::u16string_view name) const {
  static const std::u16string kEmpty;
  for (const Attribute* a = buckets_[HashTagName(name)].get(); a != nullptr; a = a->next.get()) {
    if (CompareTagNamesNoCase(a->name, name) == 0) return a->value;
  }
  return kEmpty;
}

// The root is the bottom of the open_ stack; tags and text before any start tag go into it.
CTagParser::CTagParser(std::u16string_view text, CTagElement* root) : text_(text) { open_.push_back(root); }

int CTagParser::NextToken(std::u16string* value) {
  value->clear();
  while (!AtEnd() && IsLineOrTab(Peek())) ++pos_;
  if (AtEnd()) return kEndOfText;

  // A '<' not followed by a tag-opening character is not a tag; it begins a text run below.
  if (Peek() == u'<' && OpensTag(Peek(1))) {
    attributes_.clear();
    int kind = kStartTag;
    ++pos_;
    if (Peek() == u'/') {
      kind = kEndTag;
      ++pos_;
    } else if (Peek() == u'?') {
      kind = kProcessingInstruction;
      ++pos_;
    }
    const std::size_t start = pos_;
    while (!AtEnd() && pos_ - start < kMaxTagName) {
      const char16_t c = Peek();
      if (c == u' ' || c == u'/' || c == u'>' || IsLineOrTab(c)) break;
      ++pos_;
    }
    value->assign(text_.substr(start, pos_ - start));
    // A name this long ends the token; what follows is read as text.
    if (value->size() >= kMaxTagName) return kind;

    while (!AtEnd() && IsBlankOrLineOrTab(Peek())) ++pos_;
    // Pairs are read only when something other than '>' follows the name; stopping at "/>" makes
    // the token an empty tag, as in "<br/>" or "<br />".
    if (!AtEnd() && Peek() != u'>' && ParseAttributes(kind == kProcessingInstruction)) kind = kEmptyTag;
    // Whatever lies between the end of the pairs and the next '>' is skipped; without a '>', the
    // position goes to the end of the text.
    const std::size_t close = text_.find(u'>', pos_);
    pos_ = close == std::u16string_view::npos ? text_.size() : close + 1;
    return kind;
  }

  // A text run: this character (a "<" too) and what follows up to the next "<".
  const std::size_t start = pos_++;
  while (!AtEnd() && Peek() != u'<' && pos_ - start < kMaxTextRun) ++pos_;
  value->assign(text_.substr(start, pos_ - start));
  return kTextRun;
}

bool CTagParser::ParseAttributes(bool processingInstruction) {
  while (!AtEnd() && Peek() != u'>') {
    if (Peek() == u'/' && Peek(1) == u'>') return true;

    const std::size_t nameStart = pos_;
    while (!AtEnd()) {
      const char16_t c = Peek();
      if (IsBlankOrLineOrTab(c) || c == u'=' || c == u'"') break;
      ++pos_;
    }
    const std::u16string_view name = text_.substr(nameStart, pos_ - nameStart);
    while (!AtEnd() && (Peek() == u' ' || Peek() == u'\t' || Peek() == u'\n' || Peek() == u'=')) ++pos_;

    // A quoted value runs to the next '"' with no escape; a bare value stops at a blank, line
    // break, tab, '=', '"' or '>'.
    std::size_t valueStart = pos_;
    if (Peek() == u'"') {
      valueStart = ++pos_;
      while (!AtEnd() && Peek() != u'"') ++pos_;
    } else {
      while (!AtEnd()) {
        const char16_t c = Peek();
        if (IsBlankOrLineOrTab(c) || c == u'=' || c == u'"' || c == u'>') break;
        ++pos_;
      }
    }
    // A repeated name keeps its first value.
    attributes_.emplace(std::u16string(name), std::u16string(text_.substr(valueStart, pos_ - valueStart)));

    while (!AtEnd() && (IsBlankOrLineOrTab(Peek()) || Peek() == u'=' || Peek() == u'"')) ++pos_;
    // The skip above eats the closing quote of a value; in an instruction a '?' is passed too, so
    // in <?xml version="1.0"?> the loop stops at the final '>' and the token stays an instruction.
    if (processingInstruction && Peek() == u'?') ++pos_;
  }
  return false;
}

int CTagParser::Parse() {
  std::u16string value;
  for (;;) {
    const int kind = NextToken(&value);
    switch (kind) {
      case kProcessingInstruction:
        // The instruction's own name is dropped; its attributes go to the
        // open element (the caller's root at the start of a document).
        if (!open_.empty()) {
          for (const auto& [name, text] : attributes_) open_.back()->SetAttribute(name, text);
        }
        break;
      case kStartTag:
      case kEmptyTag: {
        // open_ is empty only after an end tag popped the root itself, so any later tag is a
        // structure error.
        if (open_.empty()) return kStructureError;
        auto element = std::make_unique<CTagElement>(value, false);
        for (const auto& [name, text] : attributes_) element->SetAttribute(name, text);
        CTagElement* added = open_.back()->AppendChild(std::move(element));
        if (kind == kStartTag) open_.push_back(added);
        break;
      }
      case kEndTag: {
        // Pops until an element with exactly this name (case counts here) is removed, closing
        // everything above it: with root, a and b open, "</a>" closes b and a. When no name
        // matches, the stack is emptied and Parse fails.
        bool found = false;
        while (!open_.empty() && !found) {
          found = open_.back()->GetName() == value;
          open_.pop_back();
        }
        if (!found) return kStructureError;
        break;
      }
      case kTextRun:
        // Text after the root was closed is dropped.
        if (!open_.empty()) open_.back()->AppendChild(std::make_unique<CTagElement>(value, true));
        break;
      default:
        return kOk;
    }
  }
}
