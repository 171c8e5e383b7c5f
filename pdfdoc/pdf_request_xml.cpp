#include "pdfdoc/pdf_request_xml.h"

#include <new>

#include "platform/xml/xml_writer.h"

namespace PdfDoc {

namespace {

std::u16string_view BooleanText(VARIANT_BOOL value) { return value == VARIANT_TRUE ? u"true" : u"false"; }

void WriteHeaderGroup(velk::XmlWriter& w, std::u16string_view name, const PdfHeaderFields& h) {
  const std::string size = std::to_string(h.fontSize);
  w.WriteStartElement(name);
  w.WriteElementString(u"centertext", h.centerText);
  w.WriteElementString(u"lefttext", h.leftText);
  w.WriteElementString(u"righttext", h.rightText);
  w.WriteElementString(u"showline", BooleanText(h.showLine));
  w.WriteElementString(u"fontname", h.fontName);
  w.WriteElementString(u"fontsize", std::u16string(size.begin(), size.end()));
  w.WriteElementString(u"spacing", h.spacing);
  w.WriteFullEndElement();
}

void WriteCDataElement(velk::XmlWriter& w, std::u16string_view name, std::u16string_view html) {
  w.WriteStartElement(name);
  w.WriteCData(html);
  w.WriteFullEndElement();
}

}  // namespace

bool BuildRequestXml(const PdfDocumentFields& d, const PdfHeaderFields& header, const PdfHeaderFields& footer,
                     const PdfEncryptorFields& e, std::string* xml) {
  try {
    // The writer refuses every call after its first failure: one check at the end.
    velk::XmlWriter w;
    w.WriteStartDocument();
    w.WriteStartElement(u"pdfdoc");
    w.WriteStartElement(u"setting");
    w.WriteElementString(u"pagesize", d.pageSize);
    w.WriteElementString(u"pagewidth", d.pageWidth);
    w.WriteElementString(u"pageheight", d.pageHeight);
    w.WriteElementString(u"marginbottom", d.marginBottom);
    w.WriteElementString(u"marginleft", d.marginLeft);
    w.WriteElementString(u"marginright", d.marginRight);
    w.WriteElementString(u"margintop", d.marginTop);
    w.WriteElementString(u"title", d.title);
    w.WriteElementString(u"orientation", d.orientation);
    w.WriteElementString(u"outline", BooleanText(d.outline));
    w.WriteElementString(u"tocheadertext", d.tocHeaderText);
    w.WriteElementString(u"globaloptions", d.globalOptions);
    w.WriteElementString(u"bodyhtmloptions", d.bodyHtmlOptions);
    w.WriteElementString(u"coverhtmloptions", d.coverHtmlOptions);
    w.WriteElementString(u"tochtmloptions", d.tocHtmlOptions);
    w.WriteElementString(u"ignorepdferror", BooleanText(d.ignorePdfError));
    w.WriteElementString(u"enckey", e.key);
    w.WriteElementString(u"ownerpassword", e.ownerPassword);
    w.WriteElementString(u"userpassword", e.userPassword);
    w.WriteElementString(u"encryptoptions", e.options);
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
    if (!w.Ok()) return false;
    *xml = w.Bytes();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace PdfDoc
