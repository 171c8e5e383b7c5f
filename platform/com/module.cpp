// The parts of the component frame that are the same for every library: the
// class factory and the bodies of the registration exports (module.h).
#include "platform/com/module.h"

#include <new>
#include <string>
#include <vector>

#include "platform/com/class_registry.h"
#include "platform/com/runtime.h"
#include "platform/win32/errors.h"
#include "platform/win32/module_file.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace velk {

// ---------------------------------------------------------------------------
// ClassFactory

ClassFactory* ClassFactory::Create(CreatorFn create, ComModule& module) {
  return new (std::nothrow) ClassFactory(create, module);
}

ClassFactory::ClassFactory(CreatorFn create, ComModule& module) : create_(create), module_(module) { module_.Lock(); }

ClassFactory::~ClassFactory() { module_.Unlock(); }

HRESULT ClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG ClassFactory::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG ClassFactory::Release() {
  ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  *ppvObject = nullptr;
  // An aggregated object can only be asked for its inner IUnknown.
  if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  try {
    return create_(pUnkOuter, riid, ppvObject);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT ClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    module_.Lock();
  } else {
    module_.Unlock();
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// The exports

HRESULT ModuleGetClassObject(const ModuleInfo& info, ComModule& module, REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (const ClassEntry& entry : info.classes) {
    if (entry.clsid != rclsid) continue;
    ClassFactory* factory = ClassFactory::Create(entry.create, module);
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ModuleCanUnloadNow(const ComModule& module) { return module.LockCount() == 0 ? S_OK : S_FALSE; }

namespace {

using com::GuidText;

// Where a registration goes: the machine's or the user's Software\Classes.
struct Classes {
  HKEY root;
  std::u16string prefix;  // "Software\Classes\"
};

Classes ClassesFor(bool perUser) {
  // The machine's half is named through HKLM rather than HKCR: writes through
  // HKCR land in the user's half wherever the user has the same key.
  return {perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, u"Software\\Classes\\"};
}

HRESULT FromWin32(LSTATUS e) { return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(e)); }

// Creates the key (and its parents) and sets one string value (the default
// value when `name` is null; no value at all when `value` is null).
HRESULT SetString(const Classes& c, const std::u16string& key, LPCWSTR name, const OLECHAR* value) {
  HKEY h = nullptr;
  std::u16string path = c.prefix + key;
  LSTATUS e = RegCreateKeyExW(c.root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &h, nullptr);
  if (e != ERROR_SUCCESS) return FromWin32(e);
  if (value) {
    std::u16string v(value);
    e = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                       static_cast<DWORD>((v.size() + 1) * sizeof(OLECHAR)));
  }
  RegCloseKey(h);
  return FromWin32(e);
}

HRESULT DeleteTree(const Classes& c, const std::u16string& key) {
  std::u16string path = c.prefix + key;
  LSTATUS e = RegDeleteTreeW(c.root, path.c_str());
  return e == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(e);
}

// Deletes the key when it holds neither subkeys nor values.
HRESULT DeleteIfEmpty(HKEY root, const std::u16string& path) {
  HKEY h = nullptr;
  LSTATUS e = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h);
  if (e == ERROR_FILE_NOT_FOUND) return S_OK;
  if (e != ERROR_SUCCESS) return FromWin32(e);
  OLECHAR name[256];
  DWORD cch = 256;
  bool hasKeys = RegEnumKeyExW(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS;
  cch = 256;
  DWORD cb = 0;
  bool hasValues = false;
  if (!hasKeys) {
    std::vector<OLECHAR> valueName(16384);
    cch = static_cast<DWORD>(valueName.size());
    hasValues = RegEnumValueW(h, 0, valueName.data(), &cch, nullptr, nullptr, nullptr, &cb) != ERROR_NO_MORE_ITEMS;
  }
  RegCloseKey(h);
  if (hasKeys || hasValues) return S_OK;
  e = RegDeleteKeyW(root, path.c_str());
  return e == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(e);
}

// The library's own file, found from an address inside it.
bool LibraryPath(const void* inside, std::u16string* out) {
  const std::string path = ModuleFilePath(inside);
  return !path.empty() && Utf8ToUtf16Strict(path, out);
}

// Whether a ProgID key names this class (or names none: then it is ours to remove).
bool ProgIdIsOurs(const Classes& c, const std::u16string& progId, const std::u16string& clsidText) {
  HKEY h = nullptr;
  std::u16string path = c.prefix + progId + u"\\CLSID";
  if (RegOpenKeyExW(c.root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return true;
  OLECHAR buf[64];
  DWORD cb = sizeof buf;
  LSTATUS e = RegGetValueW(h, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, buf, &cb);
  RegCloseKey(h);
  if (e != ERROR_SUCCESS) return true;
  CLSID a{}, b{};
  return CLSIDFromString(buf, &a) == S_OK && CLSIDFromString(clsidText.c_str(), &b) == S_OK && a == b;
}

HRESULT RegisterClass(const Classes& c, const ClassEntry& entry, const std::u16string& libid,
                      const std::u16string& appid, const std::u16string& path) {
  const std::u16string clsid = GuidText(entry.clsid);
  const std::u16string independent = entry.progId;
  const std::u16string versioned = independent + u".1";
  const std::u16string classKey = u"CLSID\\" + clsid;
  const std::pair<std::u16string, const OLECHAR*> progIdKeys[] = {
      {versioned, entry.description},
      {versioned + u"\\CLSID", clsid.c_str()},
      {independent, entry.description},
      {independent + u"\\CLSID", clsid.c_str()},
      {independent + u"\\CurVer", versioned.c_str()},
  };
  for (const auto& [key, value] : progIdKeys) {
    HRESULT hr = SetString(c, key, nullptr, value);
    if (FAILED(hr)) return hr;
  }
  // The class key is written afresh, so nothing of an older registration stays below it.
  HRESULT hr = DeleteTree(c, classKey);
  if (FAILED(hr)) return hr;
  struct Item {
    std::u16string key;
    LPCWSTR name;
    const OLECHAR* value;
  };
  const Item classItems[] = {
      {classKey, nullptr, entry.description},
      {classKey, u"AppID", appid.c_str()},
      {classKey + u"\\ProgID", nullptr, versioned.c_str()},
      {classKey + u"\\VersionIndependentProgID", nullptr, independent.c_str()},
      {classKey + u"\\Programmable", nullptr, nullptr},
      {classKey + u"\\InprocServer32", nullptr, path.c_str()},
      {classKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
      {classKey + u"\\TypeLib", nullptr, libid.c_str()},
  };
  for (const Item& item : classItems) {
    hr = SetString(c, item.key, item.name, item.value);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT UnregisterClass(const Classes& c, const ClassEntry& entry) {
  const std::u16string clsid = GuidText(entry.clsid);
  const std::u16string independent = entry.progId;
  for (const std::u16string& progId : {independent + u".1", independent}) {
    if (!ProgIdIsOurs(c, progId, clsid)) continue;  // taken over by another class since
    HRESULT hr = DeleteTree(c, progId);
    if (FAILED(hr)) return hr;
  }
  return DeleteTree(c, u"CLSID\\" + clsid);
}

}  // namespace

HRESULT ModuleRegisterServer(const ModuleInfo& info, bool perUser) {
  std::u16string path;
  if (!LibraryPath(&info, &path)) return SELFREG_E_CLASS;
  const Classes c = ClassesFor(perUser);
  const std::u16string libid = GuidText(info.libid);
  const std::u16string appid = GuidText(info.appid);
  const std::u16string appName = info.appName;
  const std::u16string typeLibKey = u"TypeLib\\" + libid + u"\\1.0";
  // We have no type library files: the version key names the library, and
  // its "0\linux" key records the file that holds the classes.
  HRESULT hr = SetString(c, typeLibKey, nullptr, info.typeLibName);
  if (SUCCEEDED(hr)) hr = SetString(c, typeLibKey + u"\\0\\linux", nullptr, path.c_str());
  if (FAILED(hr)) return hr;
  hr = SetString(c, u"AppID\\" + appid, nullptr, appName.c_str());
  if (SUCCEEDED(hr)) hr = SetString(c, u"AppID\\" + appName + u".DLL", u"AppID", appid.c_str());
  if (FAILED(hr)) return hr;
  for (const ClassEntry& entry : info.classes) {
    hr = RegisterClass(c, entry, libid, appid, path);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT ModuleUnregisterServer(const ModuleInfo& info, bool perUser) {
  const Classes c = ClassesFor(perUser);
  const std::u16string libid = GuidText(info.libid);
  const std::u16string appid = GuidText(info.appid);
  const std::u16string appName = info.appName;
  HRESULT result = S_OK;
  auto keep = [&](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  };
  // Everything is attempted even after a failure, so that as much as possible goes.
  for (const ClassEntry& entry : info.classes) keep(UnregisterClass(c, entry));
  keep(DeleteTree(c, u"TypeLib\\" + libid + u"\\1.0"));
  keep(DeleteIfEmpty(c.root, c.prefix + u"TypeLib\\" + libid));
  keep(DeleteTree(c, u"AppID\\" + appid));
  keep(DeleteTree(c, u"AppID\\" + appName + u".DLL"));
  for (const char16_t* container : {u"CLSID", u"AppID", u"TypeLib"}) {
    keep(DeleteIfEmpty(c.root, c.prefix + container));
  }
  keep(DeleteIfEmpty(c.root, u"Software\\Classes"));
  keep(DeleteIfEmpty(c.root, u"Software"));
  return result;
}

HRESULT ModuleInstall(const ModuleInfo& info, BOOL install, LPCWSTR cmdLine) {
  bool perUser = false;
  if (cmdLine) {
    std::u16string_view s(cmdLine);
    perUser = s.size() == 4;
    for (size_t i = 0; perUser && i < 4; ++i) {
      char16_t ch = s[i] >= u'A' && s[i] <= u'Z' ? static_cast<char16_t>(s[i] + 32) : s[i];
      perUser = ch == u"user"[i];
    }
  }
  if (!install) return ModuleUnregisterServer(info, perUser);
  HRESULT hr = ModuleRegisterServer(info, perUser);
  if (FAILED(hr)) ModuleUnregisterServer(info, perUser);
  return hr;
}

}  // namespace velk
