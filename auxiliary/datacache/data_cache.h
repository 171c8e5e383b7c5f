// The data cache product (auxiliary/datacache, target velkdatacache):
// DataCache and CacheDependency (datacache_classes.cpp) and the process's
// cache, a part of the library's module state. It may use library/,
// platform/, its own folder and the ADO component library's interfaces
// (header only: the Connection class is reached through the registry); no
// other product.
//
// DataCache ("VELK.DataCache"): a page's window onto the process's one data
// cache (data_cache_manager.h). Insert stores a copy of a value with an
// absolute or sliding expiry and the dependencies of a CacheDependency
// object; Item reads a copy back, VT_NULL for a key that is absent, expired
// or was refused; Remove drops an entry. No member reports an error to the
// script: a refused value or dependency object is dropped silently.
//
// Apartment-threaded; the object holds nothing itself.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/types.h"

// {5BBB3B8E-861A-48C2-BF57-B0D5333EF5E7}
inline constexpr CLSID CLSID_DataCache{0x5BBB3B8E, 0x861A, 0x48C2, {0xBF, 0x57, 0xB0, 0xD5, 0x33, 0x3E, 0xF5, 0xE7}};
// {60924640-1A76-4CEB-9F6A-C365E43883A5}
inline constexpr IID IID_IDataCache{0x60924640, 0x1A76, 0x4CEB, {0x9F, 0x6A, 0xC3, 0x65, 0xE4, 0x38, 0x83, 0xA5}};

// Dual interface: Insert (1), Remove (2), Item (0, the default property).
struct IDataCache : IDispatch {
  virtual HRESULT Insert(BSTR cacheKey, const VARIANT& value, const VARIANT& dependencies, double absoluteExpiration,
                         LONG slidingExpirationSec) = 0;
  virtual HRESULT Remove(BSTR cacheKey) = 0;
  virtual HRESULT get_Item(BSTR cacheKey, VARIANT* value) = 0;
};

template <>
inline const IID& iid_of<IDataCache>() {
  return IID_IDataCache;
}

class CDataCache : public velk::Dispatch<CDataCache, IDataCache> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT Insert(BSTR cacheKey, const VARIANT& value, const VARIANT& dependencies, double absoluteExpiration,
                 LONG slidingExpirationSec) override;
  HRESULT Remove(BSTR cacheKey) override;
  HRESULT get_Item(BSTR cacheKey, VARIANT* value) override;
};
