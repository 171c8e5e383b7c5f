// The JSON product's class.
#include "auxiliary/json/json_object.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

std::span<const velk::ClassEntry> JsonClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_JsonObject, u"VELK.JSON", u"JsonObject Class", &velk::ComObject<CJsonObject>::Create},
  };
  return classes;
}
