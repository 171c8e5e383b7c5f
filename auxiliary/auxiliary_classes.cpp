// The auxiliary objects' classes in the component library's table (mail,
// encryption, JSON, zip, data cache, one-time passwords, web strings,
// name-value lists). Each class's CLSID lives in its own header.
#include "auxiliary/cache_dependency.h"
#include "auxiliary/data_cache.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

std::span<const velk::ClassEntry> AuxiliaryClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_DataCache, u"VELK.DataCache", u"DataCache Class", &velk::ComObject<CDataCache>::Create},
      {CLSID_CacheDependency, u"VELK.CacheDependency", u"CacheDependency Class",
       &velk::ComObject<CCacheDependency>::Create},
  };
  return classes;
}
