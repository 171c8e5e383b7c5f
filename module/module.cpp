// libvelkupload's module: what the library sets up when a process loads it and
// tears down when the process unloads it, and its five exports. The classes
// come from the areas' tables (class_tables.h).
//
// The load and unload hooks run under the dynamic loader's lock, before any
// object of the library exists and after the last one is gone, so they need
// no locking of their own.
#include <openssl/rand.h>

#include <ctime>
#include <vector>

#include "auxiliary/json/json_lock.h"
#include "auxiliary/datacache/data_cache_manager.h"
#include "library/class_tables.h"
#include "library/credential/logon_token_cache.h"
#include "library/library_guids.h"
#include "platform/com/module.h"
#include "shared/client_openssl.h"
#include "upload/progress_manager.h"

namespace {

// The library's classes, in registration order: upload, image, auxiliary.
std::vector<velk::ClassEntry> JoinClassTables() {
  std::vector<velk::ClassEntry> all;
  for (const auto table : {UploadClasses(), ImageClasses(), AuxiliaryClasses()})
    all.insert(all.end(), table.begin(), table.end());
  return all;
}

const std::vector<velk::ClassEntry> kClasses = JoinClassTables();

// Every unload check purges the data cache's entries whose time has passed
// (the manager is made first when it is missing).
void PurgeExpiredCacheEntries() { CDataCacheManager::Instance().RemoveExpired(); }

const velk::ModuleInfo kModule{LIBID_velkupload4Lib, u"velkupload4Lib", APPID_velkupload4, u"velkupload4", kClasses,
                               &PurgeExpiredCacheEntries};

// Process attach, in this order: the process-wide tables (each created lazily
// by its accessor as well, so a caller never meets a missing one), the
// network and TLS libraries, then the TLS random generator's extra seed.
__attribute__((constructor)) void LibraryAttach() {
  UploadUtil::CreateProgressManager();
  CLogonTokenCache::Create();
  InitJsonLock();
  CDataCacheManager::Create();
  InitNetworkLibraries();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  RAND_seed(&now, sizeof now);
}

// Process detach: the process-wide tables in reverse order, then the network
// libraries.
__attribute__((destructor)) void LibraryDetach() {
  CDataCacheManager::Destroy();
  DeleteJsonLock();
  CLogonTokenCache::Destroy();
  UploadUtil::DestroyProgressManager();
  CleanupNetworkLibraries();
}

}  // namespace

VELK_COM_MODULE_EXPORTS(kModule)
