/*
 * Forwards each DataCache call to the process-wide CDataCacheManager, converting between script
 * VARIANTs and the values the manager owns. Insert deep-copies the value and the dependencies
 * argument first, so the cache never refers to the caller's storage, and Item hands the stored
 * value back through the out parameter. Every path returns S_OK except Item given a null out
 * pointer.
 */
#include "auxiliary/datacache/data_cache.h"

#include "auxiliary/datacache/data_cache_manager.h"

namespace {

}  // namespace

const velk::DispatchTable& CDataCache::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::Method<&CDataCache::Insert>(u"Insert", 1).ParamType(3, VT_DATE).Defaults({velk::kNoDefault, 0.0, 0}),
      velk::Method<&CDataCache::Remove>(u"Remove", 2),
      velk::PropGet<&CDataCache::get_Item>(u"Item", DISPID_VALUE),
  };
  return table;
}

HRESULT CDataCache::Insert(BSTR cacheKey, const VARIANT& value, const VARIANT& dependencies,
                           double absoluteExpiration, LONG slidingExpirationSec) {
  // Copies that hold the referenced values (strings and arrays deeply).
  velk::Variant valueCopy, dependencyCopy;
  // A failed copy ends the call silently with S_OK, the same result a refused value gets.
  if (FAILED(VariantCopyInd(valueCopy.AsInput(), &velk::DerefVariant(value)))) return S_OK;
  if (FAILED(VariantCopyInd(dependencyCopy.AsInput(), &velk::DerefVariant(dependencies)))) return S_OK;
  // A refused value is released with its copy.
  CDataCacheManager::Instance().Insert(std::u16string(velk::BstrView(cacheKey)), std::move(valueCopy), dependencyCopy.get(),
                                       absoluteExpiration, slidingExpirationSec);
  return S_OK;
}

HRESULT CDataCache::Remove(BSTR cacheKey) {
  CDataCacheManager::Instance().Remove(std::u16string(velk::BstrView(cacheKey)));
  return S_OK;
}

HRESULT CDataCache::get_Item(BSTR cacheKey, VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  // An absent, expired or refused key comes back as VT_NULL, never as an error.
  CDataCacheManager::Instance().GetItem(std::u16string(velk::BstrView(cacheKey))).Release(value);
  return S_OK;
}
