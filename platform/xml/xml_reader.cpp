#include "platform/xml/xml_reader.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace velk {

namespace {

// Reports of the parser go nowhere: a failure is told by Read's result.
void SilentStructuredError(void*, xmlErrorPtr) {}

std::string Own(xmlChar* text) {
  if (text == nullptr) return {};
  std::string result(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return result;
}

std::string Borrowed(const xmlChar* text) { return text == nullptr ? std::string() : reinterpret_cast<const char*>(text); }

}  // namespace

struct XmlReader::Impl {
  std::string bytes;
  std::size_t fed = 0;  // bytes handed to the parser so far
  xmlTextReaderPtr reader = nullptr;
  bool done = false;
  ~Impl() {
    if (reader != nullptr) xmlFreeTextReader(reader);
  }
};

namespace {

// The parser gets the document in pieces that end just after a '>' (the first
// at least four bytes, for the encoding's detection). The reader hands out
// the nodes of what it was given before it asks for more, and a piece that
// holds a fault ends the reading before the nodes parsed in the same piece
// are handed out: with one piece per tag, every node before the tag or text
// that holds the fault has been read when the fault is met.
int ReadPiece(void* context, char* buffer, int length) {
  auto* impl = static_cast<XmlReader::Impl*>(context);
  const std::size_t left = impl->bytes.size() - impl->fed;
  if (left == 0 || length <= 0) return 0;
  std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(length));
  const std::size_t from = impl->fed == 0 ? std::min<std::size_t>(n, 4) : 0;
  if (const void* end = std::memchr(impl->bytes.data() + impl->fed + from, '>', n - from))
    n = static_cast<std::size_t>(static_cast<const char*>(end) - (impl->bytes.data() + impl->fed)) + 1;
  std::memcpy(buffer, impl->bytes.data() + impl->fed, n);
  impl->fed += n;
  return static_cast<int>(n);
}

int CloseNothing(void*) { return 0; }

}  // namespace

XmlReader::XmlReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XmlReader::~XmlReader() = default;

std::unique_ptr<XmlReader> XmlReader::Create(const void* bytes, std::size_t length) {
  // libxml2 sets up its global tables once; readers may then run on any number of threads.
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  auto impl = std::make_unique<Impl>();
  if (length > 0) impl->bytes.assign(static_cast<const char*>(bytes), length);
  // Not XML_PARSE_NOENT (that would substitute entities), not DTDLOAD/DTDATTR/DTDVALID.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  impl->reader = xmlReaderForIO(&ReadPiece, &CloseNothing, impl.get(), nullptr, nullptr, options);
  if (impl->reader == nullptr) return nullptr;
  xmlTextReaderSetStructuredErrorHandler(impl->reader, SilentStructuredError, nullptr);
  return std::unique_ptr<XmlReader>(new XmlReader(std::move(impl)));
}

XmlReadResult XmlReader::Read() {
  if (impl_->done) return XmlReadResult::kError;
  const int rc = xmlTextReaderRead(impl_->reader);
  if (rc == 0) {
    impl_->done = true;
    return XmlReadResult::kEnd;
  }
  if (rc < 0) {
    impl_->done = true;
    return XmlReadResult::kError;
  }
  switch (xmlTextReaderNodeType(impl_->reader)) {
    case XML_READER_TYPE_ELEMENT: type_ = XmlNodeType::kElement; break;
    case XML_READER_TYPE_END_ELEMENT: type_ = XmlNodeType::kEndElement; break;
    case XML_READER_TYPE_TEXT: type_ = XmlNodeType::kText; break;
    case XML_READER_TYPE_CDATA: type_ = XmlNodeType::kCData; break;
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: type_ = XmlNodeType::kWhitespace; break;
    case XML_READER_TYPE_COMMENT: type_ = XmlNodeType::kComment; break;
    case XML_READER_TYPE_PROCESSING_INSTRUCTION: type_ = XmlNodeType::kProcessingInstruction; break;
    case XML_READER_TYPE_DOCUMENT_TYPE:
    case XML_READER_TYPE_ENTITY_REFERENCE:
    case XML_READER_TYPE_ENTITY:
      // A document type declaration is refused outright, and so is any entity
      // reference that survived (there is no DTD to define one).
      impl_->done = true;
      return XmlReadResult::kError;
    default: type_ = XmlNodeType::kOther; break;
  }
  return XmlReadResult::kNode;
}

std::string XmlReader::Prefix() const { return Borrowed(xmlTextReaderConstPrefix(impl_->reader)); }
std::string XmlReader::LocalName() const { return Borrowed(xmlTextReaderConstLocalName(impl_->reader)); }
std::string XmlReader::Value() const { return Own(xmlTextReaderValue(impl_->reader)); }
bool XmlReader::IsEmptyElement() const { return xmlTextReaderIsEmptyElement(impl_->reader) == 1; }

}  // namespace velk
