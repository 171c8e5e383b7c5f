// The web strings' class.
#include "auxiliary/webstrings/webutil.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

std::span<const velk::ClassEntry> WebStringsClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_WebUtil, u"VELK.WebUtil", u"WebUtil Class", &velk::ComObject<CWebUtil>::Create},
  };
  return classes;
}
