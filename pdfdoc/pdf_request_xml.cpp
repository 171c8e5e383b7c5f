#include "pdfdoc/pdf_request_xml.h"

#include <new>

#include "platform/xml/xml_writer.h"

namespace PdfDoc {

namespace {

std::u16string_view BooleanText(VARIANT_BOOL value) { return value == VARIANT_TRUE ? u"true" : u"false"; }

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Whether text can travel in XML 1.0 as it is.
bool IsCarriable(std::u16string_view text) { return XmlCarriable(text) == text; }

// Element text with what XML cannot carry replaced.
void WriteText(velk::XmlWriter& w, std::u16string_view name, std::u16string_view text) {
  w.WriteElementString(name, XmlCarriable(text));
}

void WriteHeaderGroup(velk::XmlWriter& w, std::u16string_view name, const PdfHeaderFields& h) {
  const std::string size = std::to_string(h.fontSize);
  w.WriteStartElement(name);
  WriteText(w, u"centertext", h.centerText);
  WriteText(w, u"lefttext", h.leftText);
  WriteText(w, u"righttext", h.rightText);
  w.WriteElementString(u"showline", BooleanText(h.showLine));
  WriteText(w, u"fontname", h.fontName);
  w.WriteElementString(u"fontsize", std::u16string(size.begin(), size.end()));
  WriteText(w, u"spacing", h.spacing);
  w.WriteFullEndElement();
}

void WriteCDataElement(velk::XmlWriter& w, std::u16string_view name, std::u16string_view html) {
  w.WriteStartElement(name);
  w.WriteCData(XmlCarriable(html));
  w.WriteFullEndElement();
}

}  // namespace

std::u16string XmlCarriable(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\f' || c == u'\v') {
      out.push_back(u' ');
    } else if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF || IsLow(c) ||
               (IsHigh(c) && (i + 1 >= text.size() || !IsLow(text[i + 1])))) {
      out.push_back(0xFFFD);
    } else if (IsHigh(c)) {
      out.push_back(c);
      out.push_back(text[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

RequestXml BuildRequestXml(const PdfDocumentFields& d, const PdfHeaderFields& header, const PdfHeaderFields& footer,
                           const PdfEncryptorFields& e, std::string* xml) {
  // A changed password would lock the reader out of the PDF.
  if (!IsCarriable(e.ownerPassword) || !IsCarriable(e.userPassword)) return RequestXml::kPasswordNotCarried;
  try {
    // The writer refuses every call after its first failure: one check at the end.
    velk::XmlWriter w;
    w.WriteStartDocument();
    w.WriteStartElement(u"pdfdoc");
    w.WriteStartElement(u"setting");
    WriteText(w, u"pagesize", d.pageSize);
    WriteText(w, u"pagewidth", d.pageWidth);
    WriteText(w, u"pageheight", d.pageHeight);
    WriteText(w, u"marginbottom", d.marginBottom);
    WriteText(w, u"marginleft", d.marginLeft);
    WriteText(w, u"marginright", d.marginRight);
    WriteText(w, u"margintop", d.marginTop);
    WriteText(w, u"title", d.title);
    WriteText(w, u"orientation", d.orientation);
    w.WriteElementString(u"outline", BooleanText(d.outline));
    WriteText(w, u"tocheadertext", d.tocHeaderText);
    WriteText(w, u"globaloptions", d.globalOptions);
    WriteText(w, u"bodyhtmloptions", d.bodyHtmlOptions);
    WriteText(w, u"coverhtmloptions", d.coverHtmlOptions);
    WriteText(w, u"tochtmloptions", d.tocHtmlOptions);
    w.WriteElementString(u"ignorepdferror", BooleanText(d.ignorePdfError));
    WriteText(w, u"enckey", e.key);
    w.WriteElementString(u"ownerpassword", e.ownerPassword);
    w.WriteElementString(u"userpassword", e.userPassword);
    WriteText(w, u"encryptoptions", e.options);
    w.WriteElementString(u"encextract", BooleanText(e.extract));
    w.WriteElementString(u"encprint", BooleanText(e.print));
    w.WriteElementString(u"encmodify", BooleanText(e.modify));
    WriteHeaderGroup(w, u"header", header);
    WriteHeaderGroup(w, u"footer", footer);
    w.WriteFullEndElement();  // setting
    WriteCDataElement(w, u"cover", d.coverHtml);
    WriteCDataElement(w, u"body", d.bodyHtml);
    w.WriteStartElement(u"toclist");
    for (const auto& toc : d.tocHtml) WriteCDataElement(w, u"toc", toc);
    w.WriteFullEndElement();  // toclist
    w.WriteEndDocument();
    if (!w.Ok()) return RequestXml::kNotBuilt;
    *xml = w.Bytes();
    return RequestXml::kBuilt;
  } catch (const std::bad_alloc&) {
    return RequestXml::kNotBuilt;
  }
}

}  // namespace PdfDoc
