// The auxiliary objects' classes in the component library's table (mail,
// encryption, JSON, zip, data cache, one-time passwords, web strings,
// name-value lists). Each class's CLSID lives in its own header.
#include "auxiliary/encryptor.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

std::span<const velk::ClassEntry> AuxiliaryClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_Encryptor, u"VELKUpload4.Encryptor", u"Encryptor Class", &velk::ComObject<CEncryptor>::Create},
  };
  return classes;
}
