// ProgID <-> CLSID through HKEY_CLASSES_ROOT.
#include "platform/com/class_registry.h"

#include <cstring>
#include <vector>

#include "platform/com/runtime.h"
#include "platform/win32/errors.h"

namespace velk::com {

std::u16string GuidText(REFGUID g) {
  OLECHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return std::u16string(buf);
}

LSTATUS ReadClassesString(std::u16string_view subkey, LPCWSTR value, std::u16string* out) {
  std::u16string key(subkey);
  std::vector<OLECHAR> buf(128);
  for (;;) {
    DWORD cb = static_cast<DWORD>(buf.size() * sizeof(OLECHAR));
    LSTATUS e = RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buf.data(), &cb);
    if (e == ERROR_MORE_DATA) {
      buf.resize(cb / sizeof(OLECHAR) + 1);
      continue;
    }
    if (e != ERROR_SUCCESS) return e;
    *out = std::u16string(buf.data());  // RegGetValue ends the text with a NUL
    return ERROR_SUCCESS;
  }
}

}  // namespace velk::com

using velk::com::ReadClassesString;

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  *lpclsid = GUID_NULL;
  velk::RegistryLook look;  // CurVer and CLSID from one look at each file
  std::u16string progId(lpszProgID);
  if (progId.empty() || progId.find(u'\\') != std::u16string::npos) return CO_E_CLASSSTRING;
  std::u16string text;
  // A version-independent ProgID names its current version; that version's
  // CLSID wins, the ProgID's own CLSID key is the fallback.
  std::u16string curVer;
  if (ReadClassesString(progId + u"\\CurVer", nullptr, &curVer) == ERROR_SUCCESS && !curVer.empty() &&
      curVer.find(u'\\') == std::u16string::npos &&
      ReadClassesString(curVer + u"\\CLSID", nullptr, &text) == ERROR_SUCCESS) {
    return CLSIDFromString(text.c_str(), lpclsid) == S_OK ? S_OK : CO_E_CLASSSTRING;
  }
  if (ReadClassesString(progId + u"\\CLSID", nullptr, &text) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
  return CLSIDFromString(text.c_str(), lpclsid) == S_OK ? S_OK : CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  std::u16string progId;
  if (ReadClassesString(u"CLSID\\" + velk::com::GuidText(clsid) + u"\\ProgID", nullptr, &progId) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((progId.size() + 1) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, progId.c_str(), (progId.size() + 1) * sizeof(OLECHAR));
  *lplpszProgID = out;
  return S_OK;
}
