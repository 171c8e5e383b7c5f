// libvelkupload's module: what the library sets up when a process loads it and
// tears down when the process unloads it, and its five exports. The classes
// come from the areas' and products' tables (library/class_tables.h).
//
// This folder assembles the library: it is the one place that includes the
// areas (upload/, image/, auxiliary/) together; nothing below it includes it.
//
// The load and unload hooks run under the dynamic loader's lock, before any
// object of the library exists and after the last one is gone, so they need
// no locking of their own.
#include <openssl/rand.h>

#include <ctime>
#include <vector>

#include "auxiliary/datacache/data_cache_manager.h"
#include "image/qr_picture_writer.h"
#include "library/class_tables.h"
#include "library/credential/logon_token_cache.h"
#include "library/library_guids.h"
#include "library/module_state.h"
#include "platform/com/module.h"
#include "shared/client_openssl.h"
#include "upload/progress_manager.h"

namespace {

// The library's classes, in registration order: upload, image, then the
// auxiliary products.
std::vector<velk::ClassEntry> JoinClassTables() {
  std::vector<velk::ClassEntry> all;
  for (const auto table : {UploadClasses(), ImageClasses(), EncryptorClasses(), MailClasses(), JsonClasses(),
                           OtpClasses(), WebStringsClasses(), ZipClasses(), DataCacheClasses()})
    all.insert(all.end(), table.begin(), table.end());
  return all;
}

const std::vector<velk::ClassEntry> kClasses = JoinClassTables();

// Every unload check purges the data cache's entries whose time has passed
// (the cache is made first when it is missing).
void PurgeExpiredCacheEntries() { CDataCacheManager::Instance().RemoveExpired(); }

const velk::ModuleInfo kModule{LIBID_velkupload4Lib, u"velkupload4Lib", APPID_velkupload4, u"velkupload4", kClasses,
                               &PurgeExpiredCacheEntries};

// Process attach, in this order: the module state's parts (each made by its
// first use as well, so a caller never meets a missing one), the image
// area's QR picture writer, the network and TLS libraries, then the TLS
// random generator's extra seed.
__attribute__((constructor)) void LibraryAttach() {
  velk::ModuleState& state = velk::ModuleState::Instance();
  state.Part<UploadUtil::CProgressManager>();
  state.Part<CLogonTokenCache>();
  state.Part<CDataCacheManager>();
  ImageObj::RegisterQrPictureWriter();
  InitNetworkLibraries();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  RAND_seed(&now, sizeof now);
}

// Process detach: the module state's parts, the last made first, then the
// network libraries.
__attribute__((destructor)) void LibraryDetach() {
  velk::ModuleState::Instance().Clear();
  CleanupNetworkLibraries();
}

}  // namespace

VELK_COM_MODULE_EXPORTS(kModule)
