// The data cache's classes.
#include "auxiliary/datacache/cache_dependency.h"
#include "auxiliary/datacache/data_cache.h"
#include "library/class_tables.h"
#include "platform/com/object.h"

std::span<const velk::ClassEntry> DataCacheClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_DataCache, u"VELK.DataCache", u"DataCache Class", &velk::ComObject<CDataCache>::Create},
      {CLSID_CacheDependency, u"VELK.CacheDependency", u"CacheDependency Class",
       &velk::ComObject<CCacheDependency>::Create},
  };
  return classes;
}
