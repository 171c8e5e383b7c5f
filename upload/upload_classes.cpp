// The upload objects' classes in the component library's table.
#include "library/class_tables.h"
#include "library/library_guids.h"
#include "platform/com/object.h"
#include "upload/blob.h"
#include "upload/credential.h"
#include "upload/form_collection.h"
#include "upload/format_detector.h"
#include "upload/format_info.h"
#include "upload/germex.h"
#include "upload/progress.h"
#include "upload/temp_file_manager.h"
#include "upload/upload4.h"

std::span<const velk::ClassEntry> UploadClasses() {
  static const velk::ClassEntry classes[] = {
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
      {CLSID_Blob, u"VELKUpload4.Blob", u"Blob Class", &velk::ComObject<CBlob>::Create},
  };
  return classes;
}
