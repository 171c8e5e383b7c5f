// ImageParam ("VELKUpload4.ImageParam"): the named parameters a script hands
// to Image4.SetEffect.
//
// An ordered list of {name, value}: names are stored lower-cased, values as
// deep copies, and entries are only appended, so a name may occur more than
// once and GetValue answers the first. The effects read it through
// IImageParam::GetValue only. Apartment threaded: one page thread, no locks.
#pragma once

#include "platform/com/types.h"
#include "library/library_guids.h"

// {98AB7F03-D68C-45B9-8E8C-FBD8714D55A6}
inline constexpr IID IID_IImageParam{0x98AB7F03, 0xD68C, 0x45B9, {0x8E, 0x8C, 0xFB, 0xD8, 0x71, 0x4D, 0x55, 0xA6}};

// Dual interface; DISPIDs 1 to 3 in declaration order.
struct IImageParam : IDispatch {
  virtual HRESULT Add(BSTR paramName, VARIANT paramValue) = 0;
  // A copy of the first value whose stored (lower-case) name equals paramName
  // code unit by code unit; VT_NULL when none does.
  virtual HRESULT GetValue(BSTR paramName, VARIANT* pRetVal) = 0;
  virtual HRESULT Reset() = 0;
};

template <>
inline const IID& iid_of<IImageParam>() {
  return IID_IImageParam;
}

// The creator for the library's class table.
HRESULT CreateImageParam(IUnknown* outer, REFIID riid, void** ppv);
