// The frame of an in-process component library: its lock count, its table of
// classes, the class factory and the generic bodies of the five exports.
//
// velk::ThisModule() is the library's one ComModule. It lives in a
// function-local static of an inline function; components are built with
// hidden visibility, so every component .so gets its own instance (and its
// own lock count), which is what DllCanUnloadNow must answer for.
//
// A library describes itself once in a ModuleInfo (its classes, type library
// and AppID) and writes its five exports with one macro:
//
//   namespace {
//   const velk::ClassEntry kClasses[] = {
//       {CLSID_Upload4, u"VELKUpload4.Upload", u"Upload4 Class", &CreateUpload},
//   };
//   const velk::ModuleInfo kModule{LIBID_velkupload4Lib, u"velkupload4Lib",
//                                  APPID_velkupload4, u"velkupload4", kClasses};
//   }  // namespace
//
//   VELK_COM_MODULE_EXPORTS(kModule)
//
// Registration writes, below the machine's or the user's Software\Classes:
//   <ProgID>.1 = description, \CLSID = {clsid}
//   <ProgID> = description, \CLSID = {clsid}, \CurVer = <ProgID>.1
//   CLSID\{clsid} = description, AppID = {appid}; \ProgID = <ProgID>.1,
//     \VersionIndependentProgID = <ProgID>, \Programmable,
//     \InprocServer32 = the library's absolute path, ThreadingModel = "Apartment",
//     \TypeLib = {libid}
//   TypeLib\{libid}\1.0 = type library name, \0\linux = the library's path
//   AppID\{appid} = appName;  AppID\<appName>.DLL: AppID = {appid}
//
// The ModuleInfo must be defined inside the library it describes: its address
// is how registration finds the library's own file (dladdr) for
// InprocServer32.
//
// Thread-safety: the lock count is atomic; the export bodies may run on any
// thread (the registry serialises the registration writes).
#pragma once

#include <atomic>
#include <cstddef>
#include <span>

#include "platform/com/types.h"

namespace velk {

// Counts what keeps the library loaded: live objects, class factories and
// IClassFactory::LockServer.
class ComModule {
 public:
  ComModule() = default;
  ComModule(const ComModule&) = delete;
  ComModule& operator=(const ComModule&) = delete;

  // Return the count after the change.
  LONG Lock() { return lockCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  LONG Unlock() { return lockCount_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  LONG LockCount() const { return lockCount_.load(std::memory_order_acquire); }

 private:
  std::atomic<LONG> lockCount_{0};
};

// The calling library's module (one per component .so, see above). Hidden
// explicitly, so that even a library built without the hidden preset keeps its
// own count instead of binding to another library's.
#if defined(__GNUC__)
__attribute__((visibility("hidden")))
#endif
inline ComModule& ThisModule() {
  static ComModule module;
  return module;
}

// Makes one object of a class: aggregated inside `outer` when it is not null
// (a class that cannot be aggregated answers CLASS_E_NOAGGREGATION), and
// queried for `riid` into *ppv.
using CreatorFn = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

// One COM class of a library.
struct ClassEntry {
  CLSID clsid;
  // The version-independent ProgID, "VELKUpload4.Upload"; the versioned one
  // is this text followed by ".1".
  const OLECHAR* progId;
  const OLECHAR* description;  // the class's registry text, "Upload4 Class"
  CreatorFn create;
};

// What a library registers: its classes, its type library and its AppID.
struct ModuleInfo {
  GUID libid;
  const OLECHAR* typeLibName;  // "velkupload4Lib"; registered as version 1.0
  GUID appid;
  const OLECHAR* appName;  // "velkupload4"; also names the "<appName>.DLL" key
  std::span<const ClassEntry> classes;
  // Run by DllCanUnloadNow on every call, before it answers (the library's
  // housekeeping that COM's periodic unload checks drive); null for none.
  void (*onCanUnloadNow)() = nullptr;
};

// An IClassFactory over a creator function. The factory holds a lock on its
// module while it lives, and LockServer adds and removes locks, so the library
// stays loaded while anyone holds its factory. Reference count atomic.
class ClassFactory final : public IClassFactory {
 public:
  // A new factory with one reference, or null when memory runs out.
  static ClassFactory* Create(CreatorFn create, ComModule& module);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT LockServer(BOOL fLock) override;

 private:
  ClassFactory(CreatorFn create, ComModule& module);
  ~ClassFactory();

  std::atomic<ULONG> refs_{1};
  CreatorFn create_;
  ComModule& module_;
};

// DllGetClassObject: a ClassFactory for a class of the table, or
// CLASS_E_CLASSNOTAVAILABLE.
HRESULT ModuleGetClassObject(const ModuleInfo& info, ComModule& module, REFCLSID rclsid, REFIID riid, void** ppv);
// DllCanUnloadNow: S_OK when nothing holds a lock on the module, else S_FALSE.
HRESULT ModuleCanUnloadNow(const ComModule& module);
// DllRegisterServer / DllUnregisterServer: the machine's classes (HKCR), or the
// current user's (HKCU\Software\Classes) when perUser. Unregistering removes
// exactly the keys registration writes, and then the container keys (CLSID,
// AppID, TypeLib, Software\Classes, Software) that it leaves empty.
HRESULT ModuleRegisterServer(const ModuleInfo& info, bool perUser);
HRESULT ModuleUnregisterServer(const ModuleInfo& info, bool perUser);
// DllInstall: cmdLine "user" (any case) chooses the current user's classes.
// TRUE registers (and unregisters again when that fails); FALSE unregisters.
HRESULT ModuleInstall(const ModuleInfo& info, BOOL install, LPCWSTR cmdLine);

}  // namespace velk

// DllGetClassObject, DllCanUnloadNow, DllRegisterServer, DllUnregisterServer
// and DllInstall of the library described by `info` (an expression naming its
// ModuleInfo), over the library's own ThisModule().
#define VELK_COM_MODULE_EXPORTS(info)                                                                   \
  VELK_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {                     \
    return velk::ModuleGetClassObject((info), velk::ThisModule(), rclsid, riid, ppv);                   \
  }                                                                                                     \
  VELK_EXPORT HRESULT DllCanUnloadNow() {                                                               \
    if ((info).onCanUnloadNow != nullptr) (info).onCanUnloadNow();                                      \
    return velk::ModuleCanUnloadNow(velk::ThisModule());                                                \
  }                                                                                                     \
  VELK_EXPORT HRESULT DllRegisterServer() { return velk::ModuleRegisterServer((info), false); }         \
  VELK_EXPORT HRESULT DllUnregisterServer() { return velk::ModuleUnregisterServer((info), false); }     \
  VELK_EXPORT HRESULT DllInstall(BOOL install, LPCWSTR cmdLine) {                                       \
    return velk::ModuleInstall((info), install, cmdLine);                                               \
  }
