// The zip product's classes.
#include "auxiliary/zip/unzip_file.h"
#include "auxiliary/zip/zip_file.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

std::span<const velk::ClassEntry> ZipClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_ZipFile, u"VELKUpload4.ZipFile", u"ZipFile Class", &velk::ComObject<CZipFile>::Create},
      {CLSID_UnzipFile, u"VELKUpload4.UnzipFile", u"UnzipFile Class", &velk::ComObject<CUnzipFile>::Create},
  };
  return classes;
}
