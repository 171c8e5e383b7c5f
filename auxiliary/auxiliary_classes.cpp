// The auxiliary objects' classes in the component library's table (mail,
// encryption, JSON, zip, data cache, one-time passwords, web strings,
// name-value lists). Each class's CLSID lives in its own header.
#include "auxiliary/encryptor/encryptor.h"
#include "auxiliary/mail/velk_smtp.h"
#include "auxiliary/json/json_object.h"
#include "auxiliary/encryptor/name_value_list.h"
#include "auxiliary/otp/otp_google.h"
#include "auxiliary/webstrings/webutil.h"
#include "auxiliary/zip/unzip_file.h"
#include "auxiliary/zip/zip_file.h"
#include "auxiliary/datacache/cache_dependency.h"
#include "auxiliary/datacache/data_cache.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

// Gives the auxiliary classes as a span over one static array; each entry pairs a CLSID with two
// names and the ComObject factory that creates its class.
std::span<const velk::ClassEntry> AuxiliaryClasses() {
  // A function-local static is initialized once, and thread-safely under C++11 and later, so the
  // array lives for the whole process. Adding a class means adding a row here and including the
  // header that declares its CLSID and class.
  static const velk::ClassEntry classes[] = {
      {CLSID_Encryptor, u"VELKUpload4.Encryptor", u"Encryptor Class", &velk::ComObject<CEncryptor>::Create},
      {CLSID_VelkSmtp, u"VELKUpload4.Smtp", u"VelkSmtp Class", &velk::ComObject<CVelkSmtp>::Create},
      {CLSID_VelkSmtpError, u"VELKUpload4.SmtpError", u"VelkSmtpError Class", &velk::ComObject<CVelkSmtpError>::Create},
      {CLSID_JsonObject, u"VELK.JSON", u"JsonObject Class", &velk::ComObject<CJsonObject>::Create},
      {CLSID_GoogleOTP, u"VELK.GoogleOTP", u"GoogleOTP Class", &velk::ComObject<CGoogleOTP>::Create},
      {CLSID_WebUtil, u"VELK.WebUtil", u"WebUtil Class", &velk::ComObject<CWebUtil>::Create},
      {CLSID_NameValueList, u"VELKUpload4.NameValueCollection", u"NameValueList Class",
       &velk::ComObject<CNameValueList>::Create},
      {CLSID_NameValueItem, u"VELKUpload4.NameValueItem", u"NameValueItem Class",
       &velk::ComObject<CNameValueItem>::Create},
      {CLSID_ZipFile, u"VELKUpload4.ZipFile", u"ZipFile Class", &velk::ComObject<CZipFile>::Create},
      {CLSID_UnzipFile, u"VELKUpload4.UnzipFile", u"UnzipFile Class", &velk::ComObject<CUnzipFile>::Create},
      {CLSID_DataCache, u"VELK.DataCache", u"DataCache Class", &velk::ComObject<CDataCache>::Create},
      {CLSID_CacheDependency, u"VELK.CacheDependency", u"CacheDependency Class",
       &velk::ComObject<CCacheDependency>::Create},
  };
  // The array converts to a span of its twelve entries; it points at static storage, so a caller
  // may keep it.
  return classes;
}
