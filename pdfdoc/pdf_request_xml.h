// The body of the "create" request: one XML document that describes a PDF
// (page set-up, texts, converter options, encryption, header and footer, and
// the cover, body and table-of-contents HTML), laid out by the field tables of
// shared/pdf_job_fields.h (elements, order, types, defaults) and written by
// velk::XmlWriter in
// its fixed form: byte-order mark and declaration, no whitespace between
// elements, full end tags, settings as element text and the HTML parts as
// CDATA sections. The service's PDF server reads it back element by element.
//
// A boolean is written "true" only for VARIANT_TRUE (-1) exactly.
//
// Characters XML 1.0 cannot carry are replaced in the texts: a form feed or
// vertical tab (white space to HTML) by a blank, any other control character
// but tab, line feed and carriage return, a lone surrogate, U+FFFE and U+FFFF
// by U+FFFD, so pasted HTML still makes a PDF and a reader sees where the
// text was changed. A password is never changed: one holding such a
// character is refused (kRequestPasswordNotCarried).
#pragma once

#include <string>
#include <vector>

#include "pdfdoc/pdf_doc_encryptor.h"
#include "pdfdoc/pdf_doc_header.h"
#include "shared/pdf_job_fields.h"

namespace PdfDoc {

// The document's own settings and parts; the defaults are the wire format's.
struct PdfDocumentFields {
  std::u16string pageSize{PdfJob::kSettings[PdfJob::kPageSize].defaultText};
  std::u16string pageWidth;
  std::u16string pageHeight;
  std::u16string marginBottom;
  std::u16string marginLeft;
  std::u16string marginRight;
  std::u16string marginTop;
  std::u16string title;
  std::u16string orientation{PdfJob::kSettings[PdfJob::kOrientation].defaultText};
  VARIANT_BOOL outline = PdfJob::kSettings[PdfJob::kOutline].defaultFlag ? VARIANT_TRUE : VARIANT_FALSE;
  std::u16string tocHeaderText;
  std::u16string globalOptions;
  std::u16string bodyHtmlOptions;
  std::u16string coverHtmlOptions;
  std::u16string tocHtmlOptions;
  VARIANT_BOOL ignorePdfError = PdfJob::kSettings[PdfJob::kIgnorePdfError].defaultFlag ? VARIANT_TRUE : VARIANT_FALSE;
  std::u16string coverHtml;
  std::u16string bodyHtml;
  std::vector<std::u16string> tocHtml;
};

enum class RequestXml { kBuilt, kNotBuilt, kPasswordNotCarried };

// The whole request into *xml: kNotBuilt when the writer fails or memory
// runs out, kPasswordNotCarried when a password holds a character XML cannot
// carry.
RequestXml BuildRequestXml(const PdfDocumentFields& document, const PdfHeaderFields& header,
                           const PdfHeaderFields& footer, const PdfEncryptorFields& encryptor, std::string* xml);

// The text with the characters XML 1.0 cannot carry replaced (above).
std::u16string XmlCarriable(std::u16string_view text);

}  // namespace PdfDoc
