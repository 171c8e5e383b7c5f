// velk::XmlReader: a pull reader over an XML document held in memory, the one
// XML reader of the platform layer (the service reads its clients' request
// bodies with it).
//
// Locked down for input from outside: no network access, no DTD is loaded, no
// entity is substituted, and a document type declaration is refused (Read
// fails when it meets one), so neither external entities nor entity expansion
// can be steered by the document. The five predefined entities and character
// references are read as the text they stand for. Adjacent text is delivered
// as one text node; text made only of whitespace is a whitespace node.
//
// A document that turns out ill-formed still gives every node that comes
// before the tag or text holding the fault; Read then fails.
//
// Names and values are UTF-8. The document's bytes are copied at creation.
// Not thread-safe: one reader belongs to one caller.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace velk {

enum class XmlNodeType {
  kElement,
  kEndElement,
  kText,
  kCData,
  kWhitespace,
  kComment,
  kProcessingInstruction,
  kOther,
};

enum class XmlReadResult {
  kNode,   // a node was read; its type and texts are available
  kEnd,    // the document ended well-formed
  kError,  // ill-formed, refused (DOCTYPE) or out of memory; no further nodes
};

class XmlReader {
 public:
  // Null when the reader cannot be made.
  static std::unique_ptr<XmlReader> Create(const void* bytes, std::size_t length);
  ~XmlReader();
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  XmlReadResult Read();
  // Of the node last read.
  XmlNodeType NodeType() const { return type_; }
  std::string Prefix() const;
  std::string LocalName() const;
  std::string Value() const;
  bool IsEmptyElement() const;

 public:
  struct Impl;

 private:
  explicit XmlReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  XmlNodeType type_ = XmlNodeType::kOther;
};

}  // namespace velk
