// TempFileMgr ("VELKUpload4.TempFileManager"): lets a script register a file
// with the service's temporary-file server, which deletes it when its
// lifetime in minutes runs out, or drop such a registration.
//
// Each call makes its own VuClient::CVuSession on the calling thread. AddFile
// answers true (a VT_BOOL, as every yes-or-no answer of the library) only
// when the service took the registration, false when it refused it or could
// not be reached; DiscardFile answers true when the service was reached. No call raises an error. The object keeps no
// state. Apartment threaded.
#pragma once

#include "platform/com/types.h"
#include "library/library_guids.h"

inline constexpr IID IID_ITempFileMgr{0xBD4F4446, 0xBCD5, 0x4E17, {0x91, 0xA2, 0x85, 0x2D, 0x0C, 0xDB, 0xF7, 0x0E}};

// Dual interface; DISPIDs 1 and 2 in declaration order. The BOOL results are
// TRUE (-1) or FALSE (0).
struct ITempFileMgr : IDispatch {
  virtual HRESULT AddFile(BSTR FilePath, LONG lifetimeMin, VARIANT_BOOL* result) = 0;
  virtual HRESULT DiscardFile(BSTR FilePath, VARIANT_BOOL* result) = 0;
};

template <>
inline const IID& iid_of<ITempFileMgr>() {
  return IID_ITempFileMgr;
}

// The creator for the library's class table.
HRESULT CreateTempFileMgr(IUnknown* outer, REFIID riid, void** ppv);
