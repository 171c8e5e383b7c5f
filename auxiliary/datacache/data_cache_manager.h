// The one data cache of the process behind every DataCache object: values
// stored under keys (exact, case-sensitive, ordered by UTF-16 code units)
// with an expiry (an OLE automation date in local time, 0 for none) and
// dependencies that end them early: files whose last-write time changes,
// other keys that are gone or expired, and SQL queries whose first value
// changes. Dependencies are examined when an entry is read; RemoveExpired
// (run whenever COM asks whether the library can unload) drops entries whose
// time has passed.
//
// An SQL dependency runs its query through the ADO Connection class, as one
// statement that must be a single SELECT, on a connection of its own made
// read-only (SQLite query_only; PostgreSQL read-only transactions) inside a
// transaction that is always rolled back, so no text can write, whatever the
// single-SELECT reading makes of it. Each query stops at a time limit
// (sqlTimeLimit; it then counts as failed). Queries run when the entry is
// made and on every read of it, never otherwise.
//
// Thread-safety: one mutex guards the map and is held for each operation's
// look-ups and changes, file look-ups included; database queries run
// outside it, so a slow database delays only the page that waits for it. A
// read whose entry was replaced while its queries ran checks the new one.
// Values are deep copies; a read gets its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/com/ptr.h"

struct ICacheDependency;

struct CFileDependency {
  std::u16string path;
  std::uint64_t lastWrite = 0;  // FILETIME of the first match when the entry was made, 0 for none
};

struct CSqlDependency {
  std::u16string connectionString;
  std::u16string query;
  velk::Variant firstValue;  // VT_EMPTY: the query failed or gave no row

  // The first field of the first row, or VT_EMPTY on any failure, no row, a
  // query that is not one query statement, or one still running at timeLimit.
  static velk::Variant Query(const std::u16string& connectionString, const std::u16string& query,
                             std::chrono::milliseconds timeLimit);
  // Whether text is one query statement: SELECT, WITH ... SELECT, VALUES
  // or TABLE (comments, quoted names and texts allowed; no second
  // statement, a trailing ';' allowed). What the query may do is left to
  // the read-only transaction it runs in.
  static bool IsSingleSelect(std::u16string_view text);
};

struct CDataCacheEntry {
  std::u16string key;
  velk::Variant value;
  std::vector<CFileDependency> files;
  std::vector<std::u16string> cacheKeys;
  std::vector<CSqlDependency> sql;
  double expiry = 0;  // OLE automation date, local time; 0 = none
  std::uint64_t generation = 0;  // which Insert made it
};

class CDataCacheManager {
 public:
  enum InsertResult { kStored = 0, kRefusedValue = 1, kRefusedDependencies = 2 };

  // The process's cache: a part of the library's module state
  // (library/module_state.h), made at library load or on first use, freed
  // with every entry at unload.
  static CDataCacheManager& Instance();

  // value and dependencies are the caller's copies; the entry takes value.
  InsertResult Insert(const std::u16string& key, velk::Variant value, const VARIANT& dependencies,
                      double absoluteExpiration, LONG slidingSeconds);
  void Remove(const std::u16string& key);
  // A copy of the value, VT_NULL when the key is absent or the entry expired
  // (an expired entry is removed).
  velk::Variant GetItem(const std::u16string& key);
  void RemoveExpired();
  std::size_t size();

  // Local time now as an OLE automation date, whole seconds.
  static double Now();

  // How long one dependency query may run (default kSqlTimeLimit).
  static constexpr std::chrono::milliseconds kSqlTimeLimit{5000};
  std::chrono::milliseconds sqlTimeLimit() const { return std::chrono::milliseconds(sqlTimeLimitMs_.load()); }
  void setSqlTimeLimit(std::chrono::milliseconds limit) { sqlTimeLimitMs_ = limit.count(); }

 private:
  // Called with the mutex held; everything but the SQL dependencies, which
  // are added to *sql (copies) for the caller to run without the lock.
  // `checking` holds the keys whose check is under way: a key met again
  // through its own dependencies counts as valid, so a cycle of keys ends
  // the check instead of looping.
  bool IsExpired(const std::u16string& key, double now, CDataCacheEntry** entry, std::set<std::u16string>& checking,
                 std::vector<CSqlDependency>* sql);

  std::mutex mutex_;
  std::map<std::u16string, std::unique_ptr<CDataCacheEntry>> entries_;
  std::uint64_t generations_ = 0;
  std::atomic<long long> sqlTimeLimitMs_{kSqlTimeLimit.count()};
};
