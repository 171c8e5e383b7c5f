// The web strings product (auxiliary/webstrings, target velkwebstrings):
// WebUtil (webstrings_classes.cpp). It may use library/ (URL decoding, page
// intrinsics), platform/, its own folder and, as the one product that uses
// another, the JSON writer's escapes (auxiliary/json/json_writer.h).
//
// WebUtil ("VELK.WebUtil"): URL decoding with the page's response code page,
// and text escaped as a JavaScript string literal that is also safe inside
// an inline <script> block of an HTML page.
//
// Apartment-threaded: one page thread, no locks. Holds its page as JsonObject does
// (CPageIntrinsics: Request and Response kept between them).
#pragma once

#include "library/page_intrinsics.h"
#include "platform/com/dispatch.h"
#include "platform/com/types.h"

// {C28CEDE3-9208-478C-88F8-7A6BA438FC79}
inline constexpr CLSID CLSID_WebUtil{0xC28CEDE3, 0x9208, 0x478C, {0x88, 0xF8, 0x7A, 0x6B, 0xA4, 0x38, 0xFC, 0x79}};
// {3F114BBB-3713-4BF8-A95D-19335C6D9105}
inline constexpr IID IID_IWebUtil{0x3F114BBB, 0x3713, 0x4BF8, {0xA9, 0x5D, 0x19, 0x33, 0x5C, 0x6D, 0x91, 0x05}};

struct IWebUtil : IDispatch {
  virtual HRESULT OnStartPage(IUnknown* piUnk) = 0;
  virtual HRESULT OnEndPage() = 0;
  virtual HRESULT URLDecode(BSTR encodeStr, BSTR* decoded) = 0;
  virtual HRESULT EncodeJsString(BSTR text, VARIANT_BOOL singleQuotation, VARIANT_BOOL addQuotation, BSTR* out) = 0;
};

template <>
inline const IID& iid_of<IWebUtil>() {
  return IID_IWebUtil;
}

// The escaping of EncodeJsString: BS, HT, LF, FF and CR as their two-character
// escapes, the mode's quote and the backslash after a backslash, "<", ">",
// "&" and every other unit below 32 or above 127 as \uXXXX (upper-case hex;
// U+2028 and U+2029 included), so that neither "</script>" nor "<!--" can
// end or change an inline script. DEL and the other quote pass unchanged.
std::u16string EncodeJsText(std::u16string_view text, bool singleQuotation, bool addQuotation);

class CWebUtil : public velk::Dispatch<CWebUtil, IWebUtil> {
 public:
  static const velk::DispatchTable& DispatchMembers();
  ~CWebUtil();

  HRESULT OnStartPage(IUnknown* piUnk) override;
  HRESULT OnEndPage() override;
  HRESULT URLDecode(BSTR encodeStr, BSTR* decoded) override;
  HRESULT EncodeJsString(BSTR text, VARIANT_BOOL singleQuotation, VARIANT_BOOL addQuotation, BSTR* out) override;

 private:
  CPageIntrinsics page_;
};
