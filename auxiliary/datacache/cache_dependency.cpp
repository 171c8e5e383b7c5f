/*
 * Implements CacheDependency's three ordered, duplicate-free string lists (files, cache keys and
 * joined SQL entries), which DataCache.Insert later reads back by count and index. The Add methods
 * append a string only when it is absent, the Remove methods drop the one equal string, and the
 * Get methods read by index, giving an empty string outside the range. Adds, removes and Clear
 * always return S_OK.
 */
#include "auxiliary/datacache/cache_dependency.h"

#include <algorithm>

#include "platform/com/out_param.h"

namespace {

// Linear search keeps insertion order and refuses an exact duplicate: adding "a.txt" twice leaves
// one entry, while "A.txt" becomes a second one.
void AddUnique(std::vector<std::u16string>& list, std::u16string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// AddUnique never stores duplicates, so the first match is the only one; an absent item is
// ignored.
void RemoveFirst(std::vector<std::u16string>& list, const std::u16string& item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

// Negative or too-large indexes give an empty string rather than a failure: with two files, index
// 2 or -1 both yield "".
HRESULT ItemAt(const std::vector<std::u16string>& list, LONG index, BSTR* out) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return velk::CopyText(u"", out);
  return velk::CopyText(list[static_cast<std::size_t>(index)], out);
}

}  // namespace

// DISPIDs 1 to 12 here must match the declaration order of ICacheDependency; the table is built
// once, on first use.
const velk::DispatchTable& CCacheDependency::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::Method<&CCacheDependency::AddFile>(u"AddFile", 1),
      velk::Method<&CCacheDependency::AddCacheKey>(u"AddCacheKey", 2),
      velk::Method<&CCacheDependency::RemoveFile>(u"RemoveFile", 3),
      velk::Method<&CCacheDependency::RemoveCacheKey>(u"RemoveCacheKey", 4),
      velk::Method<&CCacheDependency::GetFileCount>(u"GetFileCount", 5),
      velk::Method<&CCacheDependency::GetCacheKeyCount>(u"GetCacheKeyCount", 6),
      velk::Method<&CCacheDependency::GetFile>(u"GetFile", 7),
      velk::Method<&CCacheDependency::GetCacheKey>(u"GetCacheKey", 8),
      velk::Method<&CCacheDependency::AddSql>(u"AddSql", 9),
      velk::Method<&CCacheDependency::GetSqlCount>(u"GetSqlCount", 10),
      velk::Method<&CCacheDependency::GetSql>(u"GetSql", 11),
      velk::Method<&CCacheDependency::Clear>(u"Clear", 12),
  };
  return table;
}

HRESULT CCacheDependency::AddFile(BSTR filePath) {
  AddUnique(files_, std::u16string(velk::BstrView(filePath)));
  return S_OK;
}
HRESULT CCacheDependency::AddCacheKey(BSTR cacheKey) {
  AddUnique(keys_, std::u16string(velk::BstrView(cacheKey)));
  return S_OK;
}
HRESULT CCacheDependency::RemoveFile(BSTR filePath) {
  RemoveFirst(files_, std::u16string(velk::BstrView(filePath)));
  return S_OK;
}
HRESULT CCacheDependency::RemoveCacheKey(BSTR cacheKey) {
  RemoveFirst(keys_, std::u16string(velk::BstrView(cacheKey)));
  return S_OK;
}
HRESULT CCacheDependency::GetFileCount(LONG* count) { return velk::StoreValue<LONG>(static_cast<LONG>(files_.size()), count); }
HRESULT CCacheDependency::GetCacheKeyCount(LONG* count) {
  return velk::StoreValue<LONG>(static_cast<LONG>(keys_.size()), count);
}
HRESULT CCacheDependency::GetFile(LONG index, BSTR* path) { return ItemAt(files_, index, path); }
HRESULT CCacheDependency::GetCacheKey(LONG index, BSTR* key) { return ItemAt(keys_, index, key); }
// Connection string and query are stored as one string joined by kSqlSeparator: "DSN=x" and
// "SELECT 1" become "DSN=x[^%$#123]SELECT 1". The manager splits the entry at the first separator,
// and duplicates compare the whole joined string.
HRESULT CCacheDependency::AddSql(BSTR connString, BSTR selectQuery) {
  AddUnique(sql_, std::u16string(velk::BstrView(connString)) + kSqlSeparator + std::u16string(velk::BstrView(selectQuery)));
  return S_OK;
}
HRESULT CCacheDependency::GetSqlCount(LONG* count) { return velk::StoreValue<LONG>(static_cast<LONG>(sql_.size()), count); }
HRESULT CCacheDependency::GetSql(LONG index, BSTR* entry) { return ItemAt(sql_, index, entry); }
// Empties all three lists at once; the object can then be filled again for another Insert.
HRESULT CCacheDependency::Clear() {
  files_.clear();
  keys_.clear();
  sql_.clear();
  return S_OK;
}
