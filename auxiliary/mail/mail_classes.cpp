// The mail product's classes.
#include "auxiliary/mail/velk_smtp.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

// The table is static, so the returned span stays valid for the whole process. Each entry pairs a
// class id with its programmatic name, description and factory.
std::span<const velk::ClassEntry> MailClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_VelkSmtp, u"VELKUpload4.Smtp", u"VelkSmtp Class", &velk::ComObject<CVelkSmtp>::Create},
      {CLSID_VelkSmtpError, u"VELKUpload4.SmtpError", u"VelkSmtpError Class", &velk::ComObject<CVelkSmtpError>::Create},
  };
  return classes;
}
