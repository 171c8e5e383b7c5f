// libvelkupload's module: what the library sets up when a process loads it and
// tears down when the process unloads it, and its five exports.
//
// The load and unload hooks run under the dynamic loader's lock, before any
// object of the library exists and after the last one is gone, so they need
// no locking of their own.
#include <openssl/rand.h>

#include <ctime>

#include "image/image4.h"
#include "image/image_metadata.h"
#include "image/image_param.h"
#include "platform/com/module.h"
#include "shared/client_openssl.h"
#include "upload/credential.h"
#include "upload/form_collection.h"
#include "upload/format_detector.h"
#include "upload/format_info.h"
#include "upload/germex.h"
#include "upload/library_guids.h"
#include "upload/progress.h"
#include "upload/progress_manager.h"
#include "upload/temp_file_manager.h"
#include "upload/upload4.h"

namespace {

// The library's classes, in registration order.
const velk::ClassEntry kClasses[] = {
    {CLSID_Upload4, u"VELKUpload4.Upload", u"Upload4 Class", &velk::ComObject<CUpload>::Create},
    {CLSID_Form, u"VELKUpload4.Form", u"UpForm Class", &velk::ComObject<CForm>::Create},
    {CLSID_Forms, u"VELKUpload4.Forms", u"Forms Class", &velk::ComObject<CForms>::Create},
    {CLSID_FormCollection, u"VELKUpload4.FormCollection", u"FormCollection Class",
     &velk::ComObject<CFormCollection>::Create},
    {CLSID_Progress, u"VELKUpload4.Progress", u"Progress Class", &velk::ComObject<CProgress>::Create},
    {CLSID_TempFileMgr, u"VELKUpload4.TempFileManager", u"TempFileMgr Class", &CreateTempFileMgr},
    {CLSID_Germex, u"VELKUpload4.Germex", u"Germex Class", &CreateGermex},
    {CLSID_FormatDetector, u"VELKUpload4.FormatDetector", u"FormatDetector Class",
     &velk::ComObject<CFormatDetector>::Create},
    {CLSID_FormatInfo, u"VELKUpload4.FormatInfo", u"FormatInfo Class", &velk::ComObject<CFormatInfo>::Create},
    {CLSID_Credential, u"VELKUpload4.Credential", u"Credential Class", &CreateCredential},
    {CLSID_Image4, u"VELKUpload4.Image", u"Image4 Class", &CreateImage4},
    {CLSID_ImageParam, u"VELKUpload4.ImageParam", u"ImageParam Class", &CreateImageParam},
    {CLSID_ImageMetadata, u"VELKUpload4.ImageMetadata", u"ImageMetadata Class", &CreateImageMetadata},
};

const velk::ModuleInfo kModule{LIBID_velkupload4Lib, u"velkupload4Lib", APPID_velkupload4, u"velkupload4", kClasses};

// Process attach, in this order: the process-wide tables (each created lazily
// by its accessor as well, so a caller never meets a missing one), the
// network and TLS libraries, then the TLS random generator's extra seed.
__attribute__((constructor)) void LibraryAttach() {
  UploadUtil::CreateProgressManager();
  CLogonTokenCache::Create();
  InitNetworkLibraries();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  RAND_seed(&now, sizeof now);
}

// Process detach: the process-wide tables in reverse order, then the network
// libraries.
__attribute__((destructor)) void LibraryDetach() {
  CLogonTokenCache::Destroy();
  UploadUtil::DestroyProgressManager();
  CleanupNetworkLibraries();
}

}  // namespace

VELK_COM_MODULE_EXPORTS(kModule)
