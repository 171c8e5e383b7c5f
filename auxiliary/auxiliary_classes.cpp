// The auxiliary objects' classes in the component library's table (mail,
// encryption, JSON, zip, data cache, one-time passwords, web strings,
// name-value lists). Each class's CLSID lives in its own header.
#include "auxiliary/velk_smtp.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

std::span<const velk::ClassEntry> AuxiliaryClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_VelkSmtp, u"VELKUpload4.Smtp", u"VelkSmtp Class", &velk::ComObject<CVelkSmtp>::Create},
      {CLSID_VelkSmtpError, u"VELKUpload4.SmtpError", u"VelkSmtpError Class", &velk::ComObject<CVelkSmtpError>::Create},
  };
  return classes;
}
