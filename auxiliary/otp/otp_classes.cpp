// The one-time passwords' class.
#include "auxiliary/otp/otp_google.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

std::span<const velk::ClassEntry> OtpClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_GoogleOTP, u"VELK.GoogleOTP", u"GoogleOTP Class", &velk::ComObject<CGoogleOTP>::Create},
  };
  return classes;
}
