#include "pdfdoc/pdf_request_xml.h"

#include <new>

#include "platform/xml/xml_writer.h"
#include "shared/pdf_job_fields.h"

namespace PdfDoc {

namespace {

using PdfJob::FieldType;

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Whether text can travel in XML 1.0 as it is.
bool IsCarriable(std::u16string_view text) { return XmlCarriable(text) == text; }

// One field's value as the document holds it: text for kText and kPassword,
// flag for kFlag, number for kInteger.
struct FieldValue {
  const std::u16string* text = nullptr;
  VARIANT_BOOL flag = VARIANT_FALSE;
  LONG number = 0;
};

// A field as its type says: element text with what XML cannot carry replaced,
// a password as it stands (checked before), a flag "true" only for
// VARIANT_TRUE exactly, an integer in decimal.
void WriteField(velk::XmlWriter& w, const PdfJob::Field& field, const FieldValue& value) {
  switch (field.type) {
    case FieldType::kText: w.WriteElementString(field.element, XmlCarriable(*value.text)); break;
    case FieldType::kPassword: w.WriteElementString(field.element, *value.text); break;
    case FieldType::kFlag: w.WriteElementString(field.element, PdfJob::FlagText(value.flag == VARIANT_TRUE)); break;
    case FieldType::kInteger: {
      const std::string digits = std::to_string(value.number);
      w.WriteElementString(field.element, std::u16string(digits.begin(), digits.end()));
      break;
    }
  }
}

void WriteHeaderGroup(velk::XmlWriter& w, std::u16string_view name, const PdfHeaderFields& h) {
  FieldValue values[PdfJob::kHeaderFieldCount];
  values[PdfJob::kCenterText].text = &h.centerText;
  values[PdfJob::kLeftText].text = &h.leftText;
  values[PdfJob::kRightText].text = &h.rightText;
  values[PdfJob::kShowLine].flag = h.showLine;
  values[PdfJob::kFontName].text = &h.fontName;
  values[PdfJob::kFontSize].number = h.fontSize;
  values[PdfJob::kSpacing].text = &h.spacing;
  w.WriteStartElement(name);
  for (std::size_t i = 0; i < PdfJob::kHeaderFieldCount; ++i) WriteField(w, PdfJob::kHeaderFields[i], values[i]);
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
  FieldValue values[PdfJob::kSettingCount];
  values[PdfJob::kPageSize].text = &d.pageSize;
  values[PdfJob::kPageWidth].text = &d.pageWidth;
  values[PdfJob::kPageHeight].text = &d.pageHeight;
  values[PdfJob::kMarginBottom].text = &d.marginBottom;
  values[PdfJob::kMarginLeft].text = &d.marginLeft;
  values[PdfJob::kMarginRight].text = &d.marginRight;
  values[PdfJob::kMarginTop].text = &d.marginTop;
  values[PdfJob::kTitle].text = &d.title;
  values[PdfJob::kOrientation].text = &d.orientation;
  values[PdfJob::kOutline].flag = d.outline;
  values[PdfJob::kTocHeaderText].text = &d.tocHeaderText;
  values[PdfJob::kGlobalOptions].text = &d.globalOptions;
  values[PdfJob::kBodyHtmlOptions].text = &d.bodyHtmlOptions;
  values[PdfJob::kCoverHtmlOptions].text = &d.coverHtmlOptions;
  values[PdfJob::kTocHtmlOptions].text = &d.tocHtmlOptions;
  values[PdfJob::kIgnorePdfError].flag = d.ignorePdfError;
  values[PdfJob::kEncryptionKey].text = &e.key;
  values[PdfJob::kOwnerPassword].text = &e.ownerPassword;
  values[PdfJob::kUserPassword].text = &e.userPassword;
  values[PdfJob::kEncryptionOptions].text = &e.options;
  values[PdfJob::kEncryptExtract].flag = e.extract;
  values[PdfJob::kEncryptPrint].flag = e.print;
  values[PdfJob::kEncryptModify].flag = e.modify;
  try {
    // The writer refuses every call after its first failure: one check at the end.
    velk::XmlWriter w;
    w.WriteStartDocument();
    w.WriteStartElement(PdfJob::kDocumentElement);
    w.WriteStartElement(PdfJob::kSettingElement);
    for (std::size_t i = 0; i < PdfJob::kSettingCount; ++i) WriteField(w, PdfJob::kSettings[i], values[i]);
    WriteHeaderGroup(w, PdfJob::kHeaderElement, header);
    WriteHeaderGroup(w, PdfJob::kFooterElement, footer);
    w.WriteFullEndElement();  // setting
    WriteCDataElement(w, PdfJob::kCoverElement, d.coverHtml);
    WriteCDataElement(w, PdfJob::kBodyElement, d.bodyHtml);
    w.WriteStartElement(PdfJob::kTocListElement);
    for (const auto& toc : d.tocHtml) WriteCDataElement(w, PdfJob::kTocElement, toc);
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
