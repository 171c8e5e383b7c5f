// libvelkupload's module: what the library sets up when a process loads it and
// tears down when the process unloads it, and its five exports.
//
// The load and unload hooks run under the dynamic loader's lock, before any
// object of the library exists and after the last one is gone, so they need
// no locking of their own.
#include <openssl/rand.h>

#include <ctime>

#include "platform/com/module.h"
#include "shared/client_openssl.h"
#include "upload/library_guids.h"

namespace {

// The library's classes, in registration order. Each class adds its entry
// here; until the first one does, registration writes the type library and
// the AppID only.
constexpr std::span<const velk::ClassEntry> kClasses{};

const velk::ModuleInfo kModule{LIBID_velkupload4Lib, u"velkupload4Lib", APPID_velkupload4, u"velkupload4", kClasses};

// Process attach, in this order: the process-wide tables (each created lazily
// by its accessor as well, so a caller never meets a missing one), the
// network and TLS libraries, then the TLS random generator's extra seed.
__attribute__((constructor)) void LibraryAttach() {
  InitNetworkLibraries();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  RAND_seed(&now, sizeof now);
}

// Process detach: the process-wide tables in reverse order, then the network
// libraries.
__attribute__((destructor)) void LibraryDetach() { CleanupNetworkLibraries(); }

}  // namespace

VELK_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return velk::ModuleGetClassObject(kModule, velk::ThisModule(), rclsid, riid, ppv);
}

VELK_EXPORT HRESULT DllCanUnloadNow() { return velk::ModuleCanUnloadNow(velk::ThisModule()); }

VELK_EXPORT HRESULT DllRegisterServer() { return velk::ModuleRegisterServer(kModule, false); }

VELK_EXPORT HRESULT DllUnregisterServer() { return velk::ModuleUnregisterServer(kModule, false); }

VELK_EXPORT HRESULT DllInstall(BOOL install, LPCWSTR cmdLine) { return velk::ModuleInstall(kModule, install, cmdLine); }
