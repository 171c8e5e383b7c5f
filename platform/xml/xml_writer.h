// velk::XmlWriter: the one XML writer of the platform layer. It writes a
// document into memory as UTF-8, in the form the service's readers expect:
//
//   - WriteStartDocument puts the byte-order mark EF BB BF and the declaration
//     <?xml version="1.0" encoding="UTF-8"?> (no standalone attribute);
//   - no whitespace is ever added between nodes (no indentation);
//   - every element is closed by a full end tag, <a></a> even when empty;
//   - text is escaped: & as &amp;, < as &lt;, > as &gt;, CR as &#xD; (so it
//     survives the reader's line-end normalisation); in attribute values also
//     " as &quot;, LF as &#xA; and TAB as &#x9;;
//   - CDATA sections carry their text unescaped (WriteCData);
//   - WriteEndDocument closes every open element and adds nothing after the
//     last end tag.
//
// A call that would make the document ill-formed (a name that is not an XML
// name, text holding a character XML cannot carry or a lone surrogate, an end
// tag with no open element, a node after the document ended) answers false
// and leaves the bytes written so far unchanged; the writer then refuses
// every further call, so a caller checks once, at the end (Ok).
//
// Not thread-safe: one writer belongs to one caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk {

class XmlWriter {
 public:
  XmlWriter() = default;
  XmlWriter(const XmlWriter&) = delete;
  XmlWriter& operator=(const XmlWriter&) = delete;

  bool WriteStartDocument();
  bool WriteStartElement(std::u16string_view name);
  bool WriteAttributeString(std::u16string_view name, std::u16string_view value);
  bool WriteString(std::u16string_view text);
  // The text as a CDATA section, unescaped; a text holding the section end
  // marker "]]>" becomes several adjacent sections, split inside the marker.
  bool WriteCData(std::u16string_view text);
  // Closes the innermost open element with its end tag.
  bool WriteFullEndElement();
  // Start tag, text and full end tag.
  bool WriteElementString(std::u16string_view name, std::u16string_view text);
  // Closes every open element; nothing can be written afterwards.
  bool WriteEndDocument();

  // False once any call has failed.
  bool Ok() const { return ok_; }
  // The document's bytes so far.
  const std::string& Bytes() const { return out_; }

 private:
  bool Fail();
  bool CloseStartTag();
  static bool IsName(std::u16string_view name);
  // Appends the escaped UTF-8 form of text; false for a character XML cannot carry.
  static bool AppendEscaped(std::string& out, std::u16string_view text, bool attribute);

  std::string out_;
  std::vector<std::string> open_;  // names of the open elements, innermost last
  bool startTagOpen_ = false;      // a start tag awaits its '>' (attributes may follow)
  bool started_ = false;           // the declaration has been written
  bool ended_ = false;
  bool rootWritten_ = false;  // a document has one root element
  bool ok_ = true;
};

}  // namespace velk
