// The auxiliary objects' classes in the component library's table (mail,
// encryption, JSON, zip, data cache, one-time passwords, web strings,
// name-value lists). Each class's CLSID lives in its own header.
#include "auxiliary/unzip_file.h"
#include "auxiliary/zip_file.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

std::span<const velk::ClassEntry> AuxiliaryClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_ZipFile, u"VELKUpload4.ZipFile", u"ZipFile Class", &velk::ComObject<CZipFile>::Create},
      {CLSID_UnzipFile, u"VELKUpload4.UnzipFile", u"UnzipFile Class", &velk::ComObject<CUnzipFile>::Create},
  };
  return classes;
}
