// Image4 ("VELKUpload4.Image"): one image and its text settings in front of
// an ASP page.
//
// Each object creates its own engine (ImageObj::CBaseImage), shared, and
// makes it findable in the process's CImageRegistry: another object's
// DrawImage holds a share while it draws, so the engine goes with the last of
// the object's final release and that call. Engine failures reach the
// script as result numbers (0 success, 2, 3, 8 and the raster status
// values); only wrong arguments and failed logons, the re-encoding component
// and unusable font sizes raise COM errors. Apartment threaded: one page
// thread, no locks of its own (the registry has its lock).
#pragma once

#include "platform/com/types.h"
#include "library/library_guids.h"

// {46D9C23E-C5A9-46F4-A7E3-B5348DB796D8}
inline constexpr IID IID_IImage4{0x46D9C23E, 0xC5A9, 0x46F4, {0xA7, 0xE3, 0xB5, 0x34, 0x8D, 0xB7, 0x96, 0xD8}};

// Dual interface; DISPIDs 1 to 23 in declaration order. BOOL arguments are
// 32-bit and count as true only when they are VARIANT_TRUE (-1).
struct IImage4 : IDispatch {
  virtual HRESULT get_Width(LONG* pRetVal) = 0;
  virtual HRESULT get_Height(LONG* pRetVal) = 0;
  virtual HRESULT get_ID(BSTR* pRetVal) = 0;
  virtual HRESULT Load(BSTR FileName, LONG* pRetVal) = 0;
  virtual HRESULT Create(LONG Width, LONG Height, BSTR bgColor, LONG* pRetVal) = 0;
  virtual HRESULT Save(BSTR FileName, LONG quality, BOOL saveMetaData, VARIANT Credential, LONG* pRetVal) = 0;
  virtual HRESULT SaveThumbnail(BSTR FileName, LONG Width, LONG Height, LONG quality, VARIANT Credential,
                                LONG* pRetVal) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT DrawImage(VARIANT image, LONG x, LONG y, LONG alpha) = 0;
  virtual HRESULT SetFont(BSTR fontName, double fontSize, LONG fontStyle) = 0;
  virtual HRESULT SetTextFormat(LONG alignment, BOOL wrap, BOOL vertical, BOOL rightLeft) = 0;
  virtual HRESULT DrawText(BSTR text, BSTR color, LONG x, LONG y, LONG Width, LONG Height) = 0;
  virtual HRESULT SetEffect(BSTR effectName, VARIANT effectParam) = 0;
  virtual HRESULT Resize(LONG Width, LONG Height, LONG method) = 0;
  virtual HRESULT Rotate(LONG degree, BSTR bgColor) = 0;
  virtual HRESULT get_Metadata(VARIANT* pRetVal) = 0;
  virtual HRESULT SetTextRenderingHint(LONG hint) = 0;
  virtual HRESULT DrawVerificationCode(LONG leftMargin, BSTR verificationCode, LONG drawFlag) = 0;
  virtual HRESULT Crop(LONG x, LONG y, LONG Width, LONG Height, BSTR bgColor) = 0;
  virtual HRESULT FixOrientation(VARIANT_BOOL* pRetVal) = 0;
  virtual HRESULT Flip(BOOL horizontal) = 0;
  virtual HRESULT SaveJpegForWeb(BSTR FileName, LONG quality, BOOL saveMetaData, LONG* pRetVal) = 0;
  virtual HRESULT Thumbnail(LONG Width, LONG Height, LONG method, BOOL fit, BOOL whiteSpace, BSTR bgColor,
                            BOOL noEnlarge) = 0;
};

template <>
inline const IID& iid_of<IImage4>() {
  return IID_IImage4;
}

// The creator for the library's class table.
HRESULT CreateImage4(IUnknown* outer, REFIID riid, void** ppv);
