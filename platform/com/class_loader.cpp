// Object creation through the registry: the class's InprocServer32 library is
// loaded with dlopen once per process and asked for its class factory.
//
// The table of loaded libraries has one lock, held while a library is loaded,
// while its DllGetClassObject runs and while CoFreeUnusedLibraries asks
// DllCanUnloadNow and unloads: a library is never unloaded between handing
// out a class factory and that factory taking its lock on the library. The
// lock is recursive, so a library may create other objects from its entry points.
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/class_registry.h"
#include "platform/com/runtime.h"
#include "platform/win32/event.h"
#include "platform/com/thread_state.h"
#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

namespace {

struct Library {
  std::vector<std::string> paths;  // the registry texts that led to it
  void* handle;
  PFN_DllGetClassObject getClassObject;
  PFN_DllCanUnloadNow canUnloadNow;  // null: the library stays
  // Since when it has answered S_OK at every check (none: it has not).
  std::optional<std::chrono::steady_clock::time_point> unusedSince = {};
};

struct LibraryTable {
  std::recursive_mutex mu;
  std::vector<Library> libraries;
};

// Never destroyed: libraries are not unloaded at process exit.
LibraryTable& Table() {
  static auto* table = new LibraryTable;
  return *table;
}

// Finds or loads the library at `path`; the table's lock is held.
HRESULT LoadLibraryAt(LibraryTable& t, const std::string& path, Library** out) {
  for (Library& lib : t.libraries) {
    for (const std::string& p : lib.paths) {
      if (p == path) {
        *out = &lib;
        return S_OK;
      }
    }
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    struct stat st;
    bool exists = path.find('/') == std::string::npos || stat(path.c_str(), &st) == 0;
    return exists ? CO_E_ERRORINDLL : CO_E_DLLNOTFOUND;
  }
  for (Library& lib : t.libraries) {
    if (lib.handle == handle) {  // the same library under another name
      dlclose(handle);
      lib.paths.push_back(path);
      *out = &lib;
      return S_OK;
    }
  }
  auto get = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
  if (!get) {
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
  t.libraries.push_back(Library{{path}, handle, get, canUnload});
  *out = &t.libraries.back();
  return S_OK;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (!velk::com::ApartmentEntered()) return CO_E_NOTINITIALIZED;
  if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;  // in-process servers only

  velk::RegistryLook look;
  std::u16string server;
  if (velk::com::ReadClassesString(u"CLSID\\" + velk::com::GuidText(rclsid) + u"\\InprocServer32", nullptr,
                                   &server) != ERROR_SUCCESS ||
      server.empty()) {
    return REGDB_E_CLASSNOTREG;
  }
  std::string path;
  if (!velk::Utf16ToUtf8Strict(server, &path)) return CO_E_DLLNOTFOUND;

  LibraryTable& t = Table();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  Library* lib = nullptr;
  HRESULT hr = LoadLibraryAt(t, path, &lib);
  if (FAILED(hr)) return hr;
  PFN_DllGetClassObject get = lib->getClassObject;
  return get(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  // The class's keys, and whatever settings the new object reads as it is
  // made, from one look at each registry file.
  velk::RegistryLook look;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  hr = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  return hr;
}

void CoFreeUnusedLibraries() { CoFreeUnusedLibrariesEx(0, 0); }

void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD) {
  LibraryTable& t = Table();
  std::lock_guard<std::recursive_mutex> lock(t.mu);
  auto now = std::chrono::steady_clock::now();
  // Handles, not positions: a library's DllCanUnloadNow may load others.
  std::vector<void*> handles;
  for (const Library& lib : t.libraries) handles.push_back(lib.handle);
  for (void* handle : handles) {
    for (size_t i = 0; i < t.libraries.size(); ++i) {
      Library& lib = t.libraries[i];
      if (lib.handle != handle) continue;
      if (!lib.canUnloadNow || lib.canUnloadNow() != S_OK) {
        lib.unusedSince.reset();
        break;
      }
      if (!lib.unusedSince) lib.unusedSince = now;
      if (dwUnloadDelay != INFINITE && now - *lib.unusedSince >= std::chrono::milliseconds(dwUnloadDelay)) {
        t.libraries.erase(t.libraries.begin() + static_cast<std::ptrdiff_t>(i));
        dlclose(handle);
      }
      break;
    }
  }
}
