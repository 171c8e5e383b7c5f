#include "pdfdoc/pdf_doc_header.h"

#include "pdfdoc/pdf_properties.h"

using PdfDoc::GetText;
using PdfDoc::GetValue;
using PdfDoc::PutText;

const velk::DispatchTable& CPdfDocHeader::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::PropGet<&CPdfDocHeader::get_CenterText>(u"CenterText", 1),
      velk::PropPut<&CPdfDocHeader::put_CenterText>(u"CenterText", 1),
      velk::PropGet<&CPdfDocHeader::get_LeftText>(u"LeftText", 2),
      velk::PropPut<&CPdfDocHeader::put_LeftText>(u"LeftText", 2),
      velk::PropGet<&CPdfDocHeader::get_RightText>(u"RightText", 3),
      velk::PropPut<&CPdfDocHeader::put_RightText>(u"RightText", 3),
      velk::PropGet<&CPdfDocHeader::get_ShowLine>(u"ShowLine", 4),
      velk::PropPut<&CPdfDocHeader::put_ShowLine>(u"ShowLine", 4),
      velk::PropGet<&CPdfDocHeader::get_FontName>(u"FontName", 5),
      velk::PropPut<&CPdfDocHeader::put_FontName>(u"FontName", 5),
      velk::PropGet<&CPdfDocHeader::get_FontSize>(u"FontSize", 6),
      velk::PropPut<&CPdfDocHeader::put_FontSize>(u"FontSize", 6),
      velk::PropGet<&CPdfDocHeader::get_Spacing>(u"Spacing", 7),
      velk::PropPut<&CPdfDocHeader::put_Spacing>(u"Spacing", 7),
  };
  return table;
}

HRESULT CPdfDocHeader::get_CenterText(BSTR* value) { return GetText(fields_.centerText, value); }
HRESULT CPdfDocHeader::put_CenterText(BSTR value) { return PutText(value, fields_.centerText); }
HRESULT CPdfDocHeader::get_LeftText(BSTR* value) { return GetText(fields_.leftText, value); }
HRESULT CPdfDocHeader::put_LeftText(BSTR value) { return PutText(value, fields_.leftText); }
HRESULT CPdfDocHeader::get_RightText(BSTR* value) { return GetText(fields_.rightText, value); }
HRESULT CPdfDocHeader::put_RightText(BSTR value) { return PutText(value, fields_.rightText); }
HRESULT CPdfDocHeader::get_ShowLine(VARIANT_BOOL* value) { return GetValue(fields_.showLine, value); }
HRESULT CPdfDocHeader::put_ShowLine(VARIANT_BOOL value) {
  fields_.showLine = value;
  return S_OK;
}
HRESULT CPdfDocHeader::get_FontName(BSTR* value) { return GetText(fields_.fontName, value); }
HRESULT CPdfDocHeader::put_FontName(BSTR value) { return PutText(value, fields_.fontName); }
HRESULT CPdfDocHeader::get_FontSize(LONG* value) { return GetValue(fields_.fontSize, value); }
HRESULT CPdfDocHeader::put_FontSize(LONG value) {
  fields_.fontSize = value;
  return S_OK;
}
HRESULT CPdfDocHeader::get_Spacing(BSTR* value) { return GetText(fields_.spacing, value); }
HRESULT CPdfDocHeader::put_Spacing(BSTR value) { return PutText(value, fields_.spacing); }
