// Germex ("VELKUpload4.Germex"): lets a page ask the service's virus-scan
// server whether a file holds a virus, whether an uploaded file is of an
// unsafe type, or whether it is a runnable file.
//
// The object keeps one TCP connection to 127.0.0.1 (Open, at the given port
// or 19978) and sends one command line per check. A check that could not be
// made (no connection, a broken connection, a refused request, no answer from
// the scan engine, a name that cannot be sent) is never reported as "nothing
// found": Found is False and the call raises COM error 619. File names with
// double quotes or control characters cannot shift the command's arguments:
// a client file name has them replaced by "_", and a path with them is not
// sent (it cannot name the file on the server).
//
// Apartment threaded: calls come from the page's thread; nothing is locked.
#pragma once

#include <string>

#include "platform/com/types.h"
#include "library/library_guids.h"

// {8B56846D-C96C-4B83-BE32-E75135518BB6}
inline constexpr IID IID_IGermex{0x8B56846D, 0xC96C, 0x4B83, {0xBE, 0x32, 0xE7, 0x51, 0x35, 0x51, 0x8B, 0xB6}};

// Dual interface; DISPIDs 1 to 6 in declaration order.
struct IGermex : IDispatch {
  virtual HRESULT get_Version(BSTR* version) = 0;
  virtual HRESULT CheckVirus(BSTR FileName, LONG AutoDelete, VARIANT* Found, VARIANT* VirusName) = 0;
  virtual HRESULT Open(LONG Port, VARIANT_BOOL* result) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT CheckUnsafeFileType(const VARIANT& Form, VARIANT* Found, VARIANT* foundName) = 0;
  virtual HRESULT CheckRunnableFile(const VARIANT& Form, VARIANT* Found, VARIANT* foundName) = 0;
};

template <>
inline const IID& iid_of<IGermex>() {
  return IID_IGermex;
}

// The creator for the library's class table.
HRESULT CreateGermex(IUnknown* outer, REFIID riid, void** ppv);

namespace GermexReply {
// A reply line as the client reads it: "OK" gives true and the code from
// byte 3, anything else false and the code from byte 4; the text follows the
// first blank after the code position (UTF-8), without trailing CR and LF.
bool Parse(const char* reply, LONG& code, std::u16string& text);
}  // namespace GermexReply
