// The encryptor product's classes: the Encryptor and the name-value lists it packs.
#include "auxiliary/encryptor/encryptor.h"
#include "auxiliary/encryptor/name_value_list.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

std::span<const velk::ClassEntry> EncryptorClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_Encryptor, u"VELKUpload4.Encryptor", u"Encryptor Class", &velk::ComObject<CEncryptor>::Create},
      {CLSID_NameValueList, u"VELKUpload4.NameValueCollection", u"NameValueList Class",
       &velk::ComObject<CNameValueList>::Create},
      {CLSID_NameValueItem, u"VELKUpload4.NameValueItem", u"NameValueItem Class",
       &velk::ComObject<CNameValueItem>::Create},
  };
  return classes;
}
