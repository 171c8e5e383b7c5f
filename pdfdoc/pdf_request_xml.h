// The body of the "create" request: one XML document that describes a PDF
// (page set-up, texts, converter options, encryption, header and footer, and
// the cover, body and table-of-contents HTML), written by velk::XmlWriter in
// its fixed form: byte-order mark and declaration, no whitespace between
// elements, full end tags, settings as element text and the HTML parts as
// CDATA sections. The service's PDF server reads it back element by element.
//
// A boolean is written "true" only for VARIANT_TRUE (-1) exactly.
#pragma once

#include <string>
#include <vector>

#include "pdfdoc/pdf_doc_encryptor.h"
#include "pdfdoc/pdf_doc_header.h"

namespace PdfDoc {

// The document's own settings and parts.
struct PdfDocumentFields {
  std::u16string pageSize = u"A4";
  std::u16string pageWidth;
  std::u16string pageHeight;
  std::u16string marginBottom;
  std::u16string marginLeft;
  std::u16string marginRight;
  std::u16string marginTop;
  std::u16string title;
  std::u16string orientation = u"Portrait";
  VARIANT_BOOL outline = VARIANT_FALSE;
  std::u16string tocHeaderText;
  std::u16string globalOptions;
  std::u16string bodyHtmlOptions;
  std::u16string coverHtmlOptions;
  std::u16string tocHtmlOptions;
  VARIANT_BOOL ignorePdfError = VARIANT_FALSE;
  std::u16string coverHtml;
  std::u16string bodyHtml;
  std::vector<std::u16string> tocHtml;
};

// The whole request into *xml; false when the writer refuses a text (a
// character XML cannot carry) or memory runs out.
bool BuildRequestXml(const PdfDocumentFields& document, const PdfHeaderFields& header,
                     const PdfHeaderFields& footer, const PdfEncryptorFields& encryptor, std::string* xml);

}  // namespace PdfDoc
