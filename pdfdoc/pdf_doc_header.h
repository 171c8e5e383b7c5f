// CPdfDocHeader ("VELK.PdfDocHeader"): the page header or footer of a PDF
// document: three texts (centre, left, right), a line under or over it, a
// font name and size, and the spacing to the page content. A document makes
// its two and holds them for its life; a script changes them through
// PdfDocument.Header and PdfDocument.Footer. Apartment-threaded, no locks.
#pragma once

#include <string>

#include "pdfdoc/pdf_ids.h"
#include "platform/com/dispatch.h"

// The vtable order is fixed: each property's get, then its put, in the order
// CenterText, LeftText, RightText, ShowLine, FontName, FontSize, Spacing.
struct IPdfDocHeader : IDispatch {
  virtual HRESULT get_CenterText(BSTR* value) = 0;
  virtual HRESULT put_CenterText(BSTR value) = 0;
  virtual HRESULT get_LeftText(BSTR* value) = 0;
  virtual HRESULT put_LeftText(BSTR value) = 0;
  virtual HRESULT get_RightText(BSTR* value) = 0;
  virtual HRESULT put_RightText(BSTR value) = 0;
  virtual HRESULT get_ShowLine(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_ShowLine(VARIANT_BOOL value) = 0;
  virtual HRESULT get_FontName(BSTR* value) = 0;
  virtual HRESULT put_FontName(BSTR value) = 0;
  virtual HRESULT get_FontSize(LONG* value) = 0;
  virtual HRESULT put_FontSize(LONG value) = 0;
  virtual HRESULT get_Spacing(BSTR* value) = 0;
  virtual HRESULT put_Spacing(BSTR value) = 0;
};

template <>
inline const IID& iid_of<IPdfDocHeader>() {
  return IID_IPdfDocHeader;
}

// What a header or footer holds, as the request carries it.
struct PdfHeaderFields {
  std::u16string centerText;
  std::u16string leftText;
  std::u16string rightText;
  VARIANT_BOOL showLine = VARIANT_FALSE;
  std::u16string fontName;
  LONG fontSize = 0;
  std::u16string spacing;
};

class CPdfDocHeader : public velk::Dispatch<CPdfDocHeader, IPdfDocHeader> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  const PdfHeaderFields& Fields() const { return fields_; }

  HRESULT get_CenterText(BSTR* value) override;
  HRESULT put_CenterText(BSTR value) override;
  HRESULT get_LeftText(BSTR* value) override;
  HRESULT put_LeftText(BSTR value) override;
  HRESULT get_RightText(BSTR* value) override;
  HRESULT put_RightText(BSTR value) override;
  HRESULT get_ShowLine(VARIANT_BOOL* value) override;
  HRESULT put_ShowLine(VARIANT_BOOL value) override;
  HRESULT get_FontName(BSTR* value) override;
  HRESULT put_FontName(BSTR value) override;
  HRESULT get_FontSize(LONG* value) override;
  HRESULT put_FontSize(LONG value) override;
  HRESULT get_Spacing(BSTR* value) override;
  HRESULT put_Spacing(BSTR value) override;

 private:
  PdfHeaderFields fields_;
};
