#include "platform/xml/xml_writer.h"

#include "platform/win32/utf.h"

namespace velk {

namespace {

bool IsNameStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Walks UTF-16 as code points; false on a lone surrogate.
template <typename F>
bool ForEachCodePoint(std::u16string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (!f(c)) return false;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The characters XML 1.0 documents may hold.
bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

bool XmlWriter::Fail() {
  ok_ = false;
  return false;
}

bool XmlWriter::IsName(std::u16string_view name) {
  if (name.empty()) return false;
  bool first = true;
  return ForEachCodePoint(name, [&](char32_t c) {
    const bool good = first ? IsNameStart(c) : IsNameChar(c);
    first = false;
    return good;
  });
}

bool XmlWriter::WriteCData(std::u16string_view text) {
  if (!ok_ || ended_ || open_.empty()) return Fail();
  std::string utf8;
  const bool valid = ForEachCodePoint(text, [&](char32_t c) {
    if (!IsXmlChar(c)) return false;
    AppendUtf8(utf8, c);
    return true;
  });
  if (!valid) return Fail();
  // A section cannot hold its own end marker: "]]>" is cut between "]]" and
  // ">", which close one section and open the next.
  std::string sections = "<![CDATA[";
  std::size_t from = 0;
  for (std::size_t at = utf8.find("]]>"); at != std::string::npos; at = utf8.find("]]>", from)) {
    sections.append(utf8, from, at + 2 - from);
    sections += "]]><![CDATA[";
    from = at + 2;
  }
  sections.append(utf8, from, std::string::npos);
  sections += "]]>";
  CloseStartTag();
  out_ += sections;
  return true;
}

bool XmlWriter::AppendEscaped(std::string& out, std::u16string_view text, bool attribute) {
  return ForEachCodePoint(text, [&](char32_t c) {
    if (!IsXmlChar(c)) return false;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#xD;"; break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\n':
        out += attribute ? "&#xA;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#x9;" : "\t";
        break;
      default: AppendUtf8(out, c);
    }
    return true;
  });
}

bool XmlWriter::CloseStartTag() {
  if (startTagOpen_) {
    out_ += '>';
    startTagOpen_ = false;
  }
  return true;
}

bool XmlWriter::WriteStartDocument() {
  if (!ok_ || started_ || !out_.empty()) return Fail();
  out_ += "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  started_ = true;
  return true;
}

bool XmlWriter::WriteStartElement(std::u16string_view name) {
  if (!ok_ || ended_ || !IsName(name) || (open_.empty() && rootWritten_)) return Fail();
  CloseStartTag();
  rootWritten_ = true;
  std::string utf8 = Utf16ToUtf8(name);
  out_ += '<';
  out_ += utf8;
  open_.push_back(std::move(utf8));
  startTagOpen_ = true;
  return true;
}

bool XmlWriter::WriteAttributeString(std::u16string_view name, std::u16string_view value) {
  if (!ok_ || !startTagOpen_ || !IsName(name)) return Fail();
  std::string escaped = " " + Utf16ToUtf8(name) + "=\"";
  if (!AppendEscaped(escaped, value, true)) return Fail();
  escaped += '"';
  out_ += escaped;
  return true;
}

bool XmlWriter::WriteString(std::u16string_view text) {
  if (!ok_ || ended_ || open_.empty()) return Fail();
  std::string escaped;
  if (!AppendEscaped(escaped, text, false)) return Fail();
  CloseStartTag();
  out_ += escaped;
  return true;
}

bool XmlWriter::WriteFullEndElement() {
  if (!ok_ || open_.empty()) return Fail();
  CloseStartTag();
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
  return true;
}

bool XmlWriter::WriteElementString(std::u16string_view name, std::u16string_view text) {
  if (!WriteStartElement(name)) return false;
  if (!text.empty() && !WriteString(text)) return false;
  return WriteFullEndElement();
}

bool XmlWriter::WriteEndDocument() {
  if (!ok_ || ended_) return Fail();
  while (!open_.empty()) WriteFullEndElement();
  ended_ = true;
  return true;
}

}  // namespace velk
