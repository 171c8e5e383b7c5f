/*
 * Holds the process's data cache: entries keyed by string under one mutex, each with an optional
 * expiry as a local date, the write times of watched files, other keys it depends on, and SQL
 * queries with the first value each returned at insert. Insert refuses values that hold objects,
 * reads a CacheDependency and runs its queries before taking the lock. GetItem checks expiry,
 * files and dependent keys under the lock, then reruns the queries outside it, using a generation
 * number to notice an entry replaced meanwhile. Queries must pass IsSingleSelect and run read-only
 * under a time limit.
 */
#include "auxiliary/datacache/data_cache_manager.h"

#include <algorithm>
#include <ctime>

#include "auxiliary/datacache/cache_dependency.h"
#include "library/module_state.h"
#include "platform/ado/ado_interfaces.h"
#include "platform/com/automation.h"
#include "platform/com/runtime.h"
#include "platform/win32/file_find.h"

namespace {

// Whether v holds an object anywhere (itself, or in an array): objects
// belong to their page's thread and are never kept across requests.
bool HoldsObject(const VARIANT& v) {
  // The mask drops the VT_ARRAY and VT_BYREF flags, so an array of objects or a reference to an
  // object is caught as well.
  const VARTYPE base = v.vt & VT_TYPEMASK;
  if (base == VT_DISPATCH || base == VT_UNKNOWN) return true;
  // Only arrays of variants are walked; arrays of fixed scalar types cannot hold objects, and
  // arrays nested inside elements are checked by the recursion.
  if ((v.vt & VT_ARRAY) && base == VT_VARIANT && v.parray != nullptr) {
    velk::SafeArrayData<VARIANT> items(v.parray);
    // An array whose data cannot be reached counts as holding an object, so the value is refused.
    if (!items.ok()) return true;
    for (const VARIANT& item : items.span())
      if (HoldsObject(item)) return true;
  }
  return false;
}

std::uint64_t WriteTimeOf(const std::u16string& path) {
  std::uint64_t t = 0;
  // A file that cannot be found reads as 0, so a file missing at insert stays unchanged while it
  // stays missing, and its appearance later counts as a change.
  return velk::FirstMatchWriteTime(path, &t) ? t : 0;
}

// VarCmp, except that the unsigned and one-byte signed types are compared as
// numbers directly.
bool SameValue(const VARIANT& a, const VARIANT& b) {
  // Two nulls are equal here, whereas VarCmp would report VARCMP_NULL for them.
  if (a.vt == VT_NULL && b.vt == VT_NULL) return true;
  // Types must match exactly: an I4 holding 5 and an I2 holding 5 count as different values, which
  // ends the entry.
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_I1: return a.cVal == b.cVal;
    case VT_UI2: return a.uiVal == b.uiVal;
    case VT_UI4: return a.ulVal == b.ulVal;
    case VT_UI8: return a.ullVal == b.ullVal;
    default: break;
  }
  // Arrays compare equal only when both read as byte arrays with identical bytes.
  if ((a.vt & VT_ARRAY) != 0) {
    // Byte arrays (binary values) compare by content.
    std::vector<BYTE> x, y;
    return SUCCEEDED(velk::ReadByteArray(a, &x)) && SUCCEEDED(velk::ReadByteArray(b, &y)) && x == y;
  }
  // All remaining types go through VarCmp with the user locale and no flags, so strings compare
  // case-sensitively.
  return VarCmp(&a, &b, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v'; }

// Every character at 0x80 and above counts as part of a name, so non-ASCII identifiers are not
// split.
bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'$' ||
         c >= 0x80;
}

}  // namespace

// --- SQL dependency ---------------------------------------------------------------------------

bool CSqlDependency::IsSingleSelect(std::u16string_view text) {
  // The words outside comments and quotes, with every ';' among them.
  std::u16string code;
  // Builds code: each comment becomes one space, each quoted string or bracketed name becomes a
  // single q, and everything else is copied. For example, "SELECT ';' -- x" gives "SELECT q  ".
  for (std::size_t i = 0; i < text.size();) {
    const char16_t c = text[i];
    // A line comment runs up to the newline, which is then copied as ordinary text on the next
    // pass.
    if (c == u'-' && i + 1 < text.size() && text[i + 1] == u'-') {
      while (i < text.size() && text[i] != u'\n') ++i;
      code.push_back(u' ');
    } else if (c == u'/' && i + 1 < text.size() && text[i + 1] == u'*') {
      const std::size_t end = text.find(u"*/", i + 2);
      // An unclosed block comment rejects the whole text instead of guessing where it ends.
      if (end == std::u16string_view::npos) return false;
      i = end + 2;
      code.push_back(u' ');
    } else if (c == u'\'' || c == u'"' || c == u'`' || c == u'[') {
      // Square brackets close with ], and every other quote closes with itself.
      const char16_t close = c == u'[' ? u']' : c;
      // PostgreSQL's E'...' strings take backslash escapes (E'\'' holds one
      // quote); an E that ends a longer name does not start one.
      const bool escapes = c == u'\'' && i > 0 && (text[i - 1] == u'E' || text[i - 1] == u'e') &&
                           (i == 1 || !IsNameChar(text[i - 2]));
      ++i;
      for (;;) {
        // Text that ends inside a quote is rejected.
        if (i >= text.size()) return false;
        if (escapes && text[i] == u'\\') {
          // Skips the backslash and the character it escapes, so E'\'' does not end at its second
          // quote.
          i += 2;
          continue;
        }
        if (text[i] == close) {
          // A doubled closing quote, such as '' or "", stays inside the string; for a bracketed
          // name the first ] always closes it.
          if (i + 1 < text.size() && text[i + 1] == close && close != u']') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      code.push_back(u'q');
    } else if (c == u'$') {
      // PostgreSQL's dollar quoting could hide a second statement from this
      // reading: not accepted.
      return false;
    } else {
      code.push_back(c);
      ++i;
    }
  }
  // One statement: a ';' only at the very end.
  std::size_t last = code.size();
  while (last > 0 && IsSpace(code[last - 1])) --last;
  // One trailing semicolon is allowed; any other left in code means a second statement, so "SELECT
  // 1; DROP t" is refused.
  if (last > 0 && code[last - 1] == u';') --last;
  code.resize(last);
  if (code.find(u';') != std::u16string::npos) return false;
  std::size_t start = 0;
  while (start < code.size() && (IsSpace(code[start]) || code[start] == u'(')) ++start;
  std::size_t end = start;
  while (end < code.size() && IsNameChar(code[end]) && code[end] < 0x80) ++end;
  std::u16string word = code.substr(start, end - start);
  for (char16_t& ch : word)
    if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
  // Only texts that begin with SELECT, WITH, VALUES or TABLE, in any letter case, pass.
  return word == u"SELECT" || word == u"WITH" || word == u"VALUES" || word == u"TABLE";
}

velk::Variant CSqlDependency::Query(const std::u16string& connectionString, const std::u16string& query,
                                   std::chrono::milliseconds timeLimit) {
  velk::Variant result;
  // Every early return below gives the still-empty result, VT_EMPTY, which IsExpired treats as
  // already expired.
  if (!IsSingleSelect(query)) return result;
  velk::ComPtr<ADOConnection> connection;
  if (FAILED(CoCreateInstance(CLSID_AdoConnection, nullptr, CLSCTX_ALL, IID_AdoConnection,
                              connection.ReceiveVoid())) ||
      !connection)
    return result;
  velk::ComPtr<IAdoReadOnlyQuery> reader;
  // The connection must also expose the read-only query interface; without it, no value is read.
  if (FAILED(connection->QueryInterface(IID_AdoReadOnlyQuery, reader.ReceiveVoid())) || !reader) return result;
  // The user and password are passed as empty strings, so credentials can come only from the
  // connection string.
  if (FAILED(connection->Open(velk::Variant(std::u16string_view(connectionString)).get(), velk::Variant(u"").get(),
                              velk::Variant(u"").get(), -1)))
    return result;
  // Whatever the text is, it runs where nothing can be written, and stops at
  // the time limit; any failure leaves VT_EMPTY.
  velk::Variant value;
  velk::Bstr text(query);
  // The limit is clamped to 1 .. 2147483647 ms so that it fits a LONG and is never zero: 0 ms
  // becomes 1, and 3,000,000,000 ms becomes 2147483647.
  const LONG ms = static_cast<LONG>(std::clamp<long long>(timeLimit.count(), 1, 0x7FFFFFFF));
  if (SUCCEEDED(reader->FirstValueReadOnly(text.get(), ms, value.Receive()))) result = std::move(value);
  // Close runs only after a successful Open; on the earlier paths, the ComPtr simply releases the
  // object.
  connection->Close();
  return result;
}

// --- Manager ----------------------------------------------------------------------------------

CDataCacheManager& CDataCacheManager::Instance() { return velk::ModuleState::Instance().Part<CDataCacheManager>(); }

// The current time in days, as a local date, to compare with expiries given the same way; the
// sliding expiry adds seconds / 86400 to it, and std::time gives whole seconds.
double CDataCacheManager::Now() { return VelkUnixToLocalDate(static_cast<std::int64_t>(std::time(nullptr))); }

CDataCacheManager::InsertResult CDataCacheManager::Insert(const std::u16string& key, velk::Variant value,
                                                          const VARIANT& dependencies, double absoluteExpiration,
                                                          LONG slidingSeconds) {
  // A value holding an object is refused before anything else and is released when the parameter
  // goes out of scope.
  if (HoldsObject(value.get())) return kRefusedValue;
  velk::ComPtr<ICacheDependency> deps;
  // Any object that is not a CacheDependency refuses the whole insert; a non-object or null
  // dependencies argument means no dependencies.
  if (dependencies.vt == VT_DISPATCH && dependencies.pdispVal != nullptr &&
      FAILED(dependencies.pdispVal->QueryInterface(IID_ICacheDependency, deps.ReceiveVoid())))
    return kRefusedDependencies;

  auto entry = std::make_unique<CDataCacheEntry>();
  entry->key = key;
  entry->value = std::move(value);
  // A non-zero absolute expiry wins over a sliding one: slidingSeconds 3600 gives Now() + 0.041667
  // days. An expiry of 0 or less is never reached, and the sliding expiry is fixed here, not
  // renewed by reads.
  if (absoluteExpiration != 0)
    entry->expiry = absoluteExpiration;
  else if (slidingSeconds > 0)
    entry->expiry = Now() + slidingSeconds / 86400.0;

  // The dependencies are read, and their queries run, before the lock is
  // taken: a slow database delays only this page.
  if (deps) {
    // n starts at 0, so a count call that fails reads no items.
    LONG n = 0;
    deps->GetFileCount(&n);
    for (LONG i = 0; i < n; ++i) {
      velk::Bstr path;
      deps->GetFile(i, path.Receive());
      CFileDependency f{std::u16string(velk::BstrView(path.get())), 0};
      // The write time is taken now, so a later change to the file, or its appearance, ends the
      // entry.
      f.lastWrite = WriteTimeOf(f.path);
      entry->files.push_back(std::move(f));
    }
    n = 0;
    deps->GetCacheKeyCount(&n);
    for (LONG i = 0; i < n; ++i) {
      velk::Bstr k;
      deps->GetCacheKey(i, k.Receive());
      entry->cacheKeys.push_back(std::u16string(velk::BstrView(k.get())));
    }
    n = 0;
    deps->GetSqlCount(&n);
    for (LONG i = 0; i < n; ++i) {
      velk::Bstr joined;
      deps->GetSql(i, joined.Receive());
      const std::u16string text(velk::BstrView(joined.get()));
      const std::size_t at = text.find(kSqlSeparator);
      CSqlDependency d;
      // An entry without the separator keeps an empty query and a VT_EMPTY first value, so the
      // cached entry is expired on its first read.
      if (at != std::u16string::npos) {
        d.connectionString = text.substr(0, at);
        d.query = text.substr(at + std::char_traits<char16_t>::length(kSqlSeparator));
        d.firstValue = CSqlDependency::Query(d.connectionString, d.query, sqlTimeLimit());
      }
      entry->sql.push_back(std::move(d));
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Each insert gets a new generation, so GetItem can tell that the key was replaced while its
  // queries ran; any earlier entry for the key is replaced here.
  entry->generation = ++generations_;
  entries_[key] = std::move(entry);
  return kStored;
}

void CDataCacheManager::Remove(const std::u16string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing an absent key does nothing.
  entries_.erase(key);
}

bool CDataCacheManager::IsExpired(const std::u16string& key, double now, CDataCacheEntry** entryOut,
                                  std::set<std::u16string>& checking, std::vector<CSqlDependency>* sql) {
  // entryOut is cleared first, so a missing key reports null and GetItem can tell an absent entry
  // from an expired one.
  if (entryOut != nullptr) *entryOut = nullptr;
  auto it = entries_.find(key);
  // A missing key counts as expired, so removing a key also ends every entry that depends on it.
  if (it == entries_.end()) return true;
  CDataCacheEntry& e = *it->second;
  if (entryOut != nullptr) *entryOut = &e;
  if (e.expiry > 0 && e.expiry < now) return true;
  for (const CFileDependency& f : e.files)
    if (WriteTimeOf(f.path) != f.lastWrite) return true;
  for (const CSqlDependency& d : e.sql) {
    // A query that failed at insert has no value to compare against, so the entry is expired; the
    // others are gathered for the caller to rerun outside the lock.
    if (d.firstValue.type() == VT_EMPTY) return true;
    sql->push_back(d);
  }
  // The key is marked before its dependent keys are walked, so A depending on B depending on A
  // stops at A instead of recursing forever.
  checking.insert(key);
  for (const std::u16string& k : e.cacheKeys) {
    if (checking.count(k) != 0) continue;  // met again through a cycle: valid
    // A dependent key's expiry, files and queries count as this entry's, and its SQL is also added
    // to sql; only the top entry is reported through entryOut, and only it is erased.
    if (IsExpired(k, now, nullptr, checking, sql)) return true;
  }
  return false;
}

velk::Variant CDataCacheManager::GetItem(const std::u16string& key) {
  // An entry replaced while its queries ran is checked again, a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<CSqlDependency> sql;
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const double now = Now();
      CDataCacheEntry* entry = nullptr;
      std::set<std::u16string> checking;
      // Under the lock, expiry, files and dependent keys are checked and the queries are
      // collected; an expired entry that exists is erased.
      if (IsExpired(key, now, &entry, checking, &sql)) {
        if (entry != nullptr) entries_.erase(key);
        return velk::Variant::Null();
      }
      // With no queries to rerun, the stored value is returned at once.
      if (sql.empty()) return entry->value;
      // The generation is remembered so that a replacement during the unlocked phase can be
      // detected.
      generation = entry->generation;
    }
    // The queries run outside the lock, each within the time limit: other
    // cache users do not wait for this database.
    bool expired = false;
    for (const CSqlDependency& d : sql) {
      const velk::Variant current = CSqlDependency::Query(d.connectionString, d.query, sqlTimeLimit());
      // A query whose current first value differs from the one at insert, or that now fails and
      // gives VT_EMPTY, ends the entry.
      if (!SameValue(d.firstValue.get(), current.get())) {
        expired = true;
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    // An entry removed in the meantime is reported as absent.
    if (it == entries_.end()) return velk::Variant::Null();
    // An entry replaced in the meantime is checked from the start on the next attempt; after three
    // replacements in a row, the read gives VT_NULL.
    if (it->second->generation != generation) continue;
    if (expired) {
      // Only the generation that was checked is erased here, so a newer insert is never dropped
      // because of a stale result.
      entries_.erase(it);
      return velk::Variant::Null();
    }
    return it->second->value;
  }
  return velk::Variant::Null();
}

// Drops only entries past their expiry time; file, key and SQL dependencies are checked only when
// an entry is read.
void CDataCacheManager::RemoveExpired() {
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second->expiry > 0 && it->second->expiry < now)
      it = entries_.erase(it);
    else
      ++it;
  }
}

// Counts every stored entry, including expired ones that have not yet been removed.
std::size_t CDataCacheManager::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
