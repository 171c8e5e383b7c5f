// UnzipFile ("VELKUpload4.UnzipFile"): extracts a whole zip archive into a
// folder in one call, with an optional password for entries under the
// traditional PKWARE cipher, replacing or keeping files that already exist.
// Both methods answer a result code (0 for success, the zip writer's codes
// and the reader's) and never raise an error.
//
// Apartment-threaded: one page thread; each call owns its reader.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/types.h"

// {5E2EE85E-1E63-455E-AF71-09B5136BC20E}
inline constexpr CLSID CLSID_UnzipFile{0x5E2EE85E, 0x1E63, 0x455E, {0xAF, 0x71, 0x09, 0xB5, 0x13, 0x6B, 0xC2, 0x0E}};
// {E2D4B9F4-7088-48B8-8FA9-0603D6E3E479}
inline constexpr IID IID_IUnzipFile{0xE2D4B9F4, 0x7088, 0x48B8, {0x8F, 0xA9, 0x06, 0x03, 0xD6, 0xE3, 0xE4, 0x79}};

// Dual interface; DISPIDs 1 and 2 in declaration order.
struct IUnzipFile : IDispatch {
  virtual HRESULT Unzip(BSTR zipFileName, BSTR Password, BSTR outPath, LONG* retVal) = 0;
  virtual HRESULT Unzip2(BSTR zipFileName, BSTR Password, BSTR outPath, LONG Overwrite, LONG* retVal) = 0;
};

template <>
inline const IID& iid_of<IUnzipFile>() {
  return IID_IUnzipFile;
}

class CUnzipFile : public velk::Dispatch<CUnzipFile, IUnzipFile> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT Unzip(BSTR zipFileName, BSTR Password, BSTR outPath, LONG* retVal) override;
  HRESULT Unzip2(BSTR zipFileName, BSTR Password, BSTR outPath, LONG Overwrite, LONG* retVal) override;
};
