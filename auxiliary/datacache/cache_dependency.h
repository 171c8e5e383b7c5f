// CacheDependency ("VELK.CacheDependency"): what ends a DataCache entry
// early, collected by a page before DataCache.Insert reads it once: files
// whose last-write time is watched, other cache keys, and SQL queries whose
// first value is watched. Each list keeps insertion order and no duplicates
// (exact comparison). An SQL entry is the connection string, the separator
// "[^%$#123]" and the query, joined.
//
// Apartment-threaded: one page thread, no locks.
#pragma once

#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/types.h"

// {A17D5BFA-AA9C-418B-81B4-B2EBDE24B6F6}
inline constexpr CLSID CLSID_CacheDependency{
    0xA17D5BFA, 0xAA9C, 0x418B, {0x81, 0xB4, 0xB2, 0xEB, 0xDE, 0x24, 0xB6, 0xF6}};
// {B2F14A70-F3B8-4086-AB1F-FAEE9A28A695}
inline constexpr IID IID_ICacheDependency{0xB2F14A70, 0xF3B8, 0x4086, {0xAB, 0x1F, 0xFA, 0xEE, 0x9A, 0x28, 0xA6, 0x95}};

inline constexpr char16_t kSqlSeparator[] = u"[^%$#123]";

// Dual interface; DISPIDs 1 to 12 in declaration order.
struct ICacheDependency : IDispatch {
  virtual HRESULT AddFile(BSTR filePath) = 0;
  virtual HRESULT AddCacheKey(BSTR cacheKey) = 0;
  virtual HRESULT RemoveFile(BSTR filePath) = 0;
  virtual HRESULT RemoveCacheKey(BSTR cacheKey) = 0;
  virtual HRESULT GetFileCount(LONG* count) = 0;
  virtual HRESULT GetCacheKeyCount(LONG* count) = 0;
  virtual HRESULT GetFile(LONG index, BSTR* path) = 0;
  virtual HRESULT GetCacheKey(LONG index, BSTR* key) = 0;
  virtual HRESULT AddSql(BSTR connString, BSTR selectQuery) = 0;
  virtual HRESULT GetSqlCount(LONG* count) = 0;
  virtual HRESULT GetSql(LONG index, BSTR* entry) = 0;
  virtual HRESULT Clear() = 0;
};

template <>
inline const IID& iid_of<ICacheDependency>() {
  return IID_ICacheDependency;
}

class CCacheDependency : public velk::Dispatch<CCacheDependency, ICacheDependency> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT AddFile(BSTR filePath) override;
  HRESULT AddCacheKey(BSTR cacheKey) override;
  HRESULT RemoveFile(BSTR filePath) override;
  HRESULT RemoveCacheKey(BSTR cacheKey) override;
  HRESULT GetFileCount(LONG* count) override;
  HRESULT GetCacheKeyCount(LONG* count) override;
  // An index outside 0 .. count - 1 gives an empty string.
  HRESULT GetFile(LONG index, BSTR* path) override;
  HRESULT GetCacheKey(LONG index, BSTR* key) override;
  HRESULT AddSql(BSTR connString, BSTR selectQuery) override;
  HRESULT GetSqlCount(LONG* count) override;
  HRESULT GetSql(LONG index, BSTR* entry) override;
  HRESULT Clear() override;

 private:
  std::vector<std::u16string> files_;
  std::vector<std::u16string> keys_;
  std::vector<std::u16string> sql_;
};
