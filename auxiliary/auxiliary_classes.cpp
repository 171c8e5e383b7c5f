// The auxiliary objects' classes in the component library's table (mail,
// encryption, JSON, zip, data cache, one-time passwords, web strings,
// name-value lists). Each class's CLSID lives in its own header.
#include "library/class_tables.h"

std::span<const velk::ClassEntry> AuxiliaryClasses() {
  return {};
}
