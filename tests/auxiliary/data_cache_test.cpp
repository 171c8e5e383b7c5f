// The data cache as pages use it (DataCache and CacheDependency by late
// binding): expiry, replacement, refused values and dependency objects, file,
// key and SQL dependencies (SQL on a SQLite file through the registered ADO
// classes), cycles of keys, the single-SELECT rule, and the unload check's
// purge of entries whose time has passed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "auxiliary/datacache/cache_dependency.h"
#include "auxiliary/datacache/data_cache.h"
#include "auxiliary/datacache/data_cache_manager.h"
#include "library/module_state.h"
#include "platform/ado/ado_interfaces.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/runtime.h"
#include "tests/ado/database_fixture.h"
#include "tests/upload/upload_test_support.h"

namespace {

using upload_test::RunCommand;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;
using velk::DispatchDriver;
using velk::Variant;

TempFolder* folder = nullptr;

class CacheEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = new TempFolder(TempFolder::InMemory{});
    setenv("VELK_REGISTRY_DIR", folder->path().c_str(), 1);
    for (const char* lib : {VELK_ADO_LIBRARY, VELK_UPLOAD_LIBRARY})
      RunCommand(std::string(VELKREGSVR_PROGRAM).append(" /s ").append(lib));
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  void TearDown() override {
    CoUninitialize();
    unsetenv("VELK_REGISTRY_DIR");
    delete folder;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CacheEnvironment);

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

template <class T>
DispatchDriver Make() {
  velk::ComPtr<IDispatch> d;
  EXPECT_EQ(velk::ComObject<T>::Create(nullptr, IID_IDispatch, d.ReceiveVoid()), S_OK);
  return DispatchDriver(d);
}

class DataCache : public ::testing::Test {
 protected:
  void SetUp() override { velk::ModuleState::Instance().Drop<CDataCacheManager>(); }
  void TearDown() override { velk::ModuleState::Instance().Drop<CDataCacheManager>(); }

  void Insert(const std::u16string& key, const Variant& value, const Variant& deps = Variant(),
              double absolute = 0, int sliding = 0) {
    Variant date(absolute);
    date.ChangeType(VT_DATE);
    EXPECT_EQ(cache_.Call(u"Insert", {Variant(std::u16string_view(key)), value, deps, date, Variant(sliding)}).hr,
              S_OK);
  }
  Variant Item(const std::u16string& key) {
    velk::DispatchResult r = cache_.Get(u"Item", {Variant(std::u16string_view(key))});
    EXPECT_EQ(r.hr, S_OK);
    return r.value;
  }
  static double Now() { return CDataCacheManager::Now(); }

  // An entry of value 1 that ends when the first value `query` reads on `db` changes.
  void InsertWatching(const std::u16string& db, const std::u16string& key, const std::u16string& query) {
    DispatchDriver d = Make<CCacheDependency>();
    d.Call(u"AddSql", {Variant(std::u16string_view(db)), Variant(std::u16string_view(query))});
    Insert(key, Variant(1), Variant(d.target()));
  }
  // On table t (k 1 with a value, k 2 with NULL, no k 3): an entry watching no
  // row ends at once; one watching a value ends when `run` changes it; one
  // watching NULL stays.
  template <class Run>
  void ExpectTheFirstValueWatched(const std::u16string& db, Run run) {
    InsertWatching(db, u"value", u"SELECT v FROM t WHERE k = 1");
    InsertWatching(db, u"null", u"SELECT v FROM t WHERE k = 2");
    InsertWatching(db, u"norow", u"SELECT v FROM t WHERE k = 3");
    EXPECT_EQ(Item(u"value")->lVal, 1);
    EXPECT_EQ(Item(u"null")->lVal, 1);
    EXPECT_EQ(Item(u"norow").type(), VT_NULL);
    run(u"UPDATE t SET v = 11 WHERE k = 1");
    EXPECT_EQ(Item(u"value").type(), VT_NULL);
    EXPECT_EQ(Item(u"null")->lVal, 1);
  }

  DispatchDriver cache_ = Make<CDataCache>();
};

TEST_F(DataCache, ExpiryAbsoluteSlidingOrNone) {
  Insert(u"past", Variant(1), Variant(), Now() - 2.0 / 86400);
  Insert(u"future", Variant(2), Variant(), Now() + 1);
  Insert(u"sliding", Variant(3), Variant(), 0, 60);
  Insert(u"both", Variant(4), Variant(), Now() - 2.0 / 86400, 60);  // the absolute one counts
  Insert(u"negative", Variant(5), Variant(), -1);
  Insert(u"never", Variant(6), Variant(), 0, -5);
  EXPECT_EQ(Item(u"past").type(), VT_NULL);
  EXPECT_EQ(Item(u"future")->lVal, 2);
  EXPECT_EQ(Item(u"sliding")->lVal, 3);
  EXPECT_EQ(Item(u"sliding")->lVal, 3);
  EXPECT_EQ(Item(u"both").type(), VT_NULL);
  EXPECT_EQ(Item(u"negative")->lVal, 5);
  EXPECT_EQ(Item(u"never")->lVal, 6);
  EXPECT_EQ(Item(u"missing").type(), VT_NULL);
}

TEST_F(DataCache, ReplacesRefusesAndTellsCaseApart) {
  Insert(u"k", Variant(u"one"));
  Insert(u"K", Variant(u"upper"));
  Insert(u"k", Variant(u"two"));
  EXPECT_EQ(std::u16string_view(Item(u"k")->bstrVal), u"two");
  EXPECT_EQ(std::u16string_view(Item(u"K")->bstrVal), u"upper");
  // An object value is refused and leaves the earlier entry.
  Insert(u"k", Variant(cache_.target()));
  EXPECT_EQ(std::u16string_view(Item(u"k")->bstrVal), u"two");
  // A dependencies argument that is another object stores nothing.
  Insert(u"other", Variant(1), Variant(cache_.target()));
  EXPECT_EQ(Item(u"other").type(), VT_NULL);
  // Arrays come back as copies.
  Insert(u"bytes", velk::MakeByteArray(std::vector<BYTE>{1, 2, 3}));
  std::vector<BYTE> back;
  ASSERT_EQ(velk::ReadByteArray(Item(u"bytes").get(), &back), S_OK);
  EXPECT_EQ(back, (std::vector<BYTE>{1, 2, 3}));
  Insert(u"gone", Variant(1));
  EXPECT_EQ(cache_.Call(u"Remove", {Variant(u"gone")}).hr, S_OK);
  EXPECT_EQ(Item(u"gone").type(), VT_NULL);
}

TEST_F(DataCache, DependencyListsKeepOrderWithoutDuplicates) {
  DispatchDriver d = Make<CCacheDependency>();
  d.Call(u"AddSql", {Variant(u"Data Source=a.db"), Variant(u"SELECT 1")});
  d.Call(u"AddSql", {Variant(u"Data Source=a.db"), Variant(u"SELECT 1")});
  d.Call(u"AddFile", {Variant(u"/a")});
  d.Call(u"AddFile", {Variant(u"/b")});
  d.Call(u"AddFile", {Variant(u"/a")});
  EXPECT_EQ(d.Call(u"GetSqlCount").value->lVal, 1);
  EXPECT_EQ(std::u16string_view(d.Call(u"GetSql", {Variant(0)}).value->bstrVal), u"Data Source=a.db[^%$#123]SELECT 1");
  EXPECT_EQ(d.Call(u"GetFileCount").value->lVal, 2);
  d.Call(u"RemoveFile", {Variant(u"/a")});
  EXPECT_EQ(std::u16string_view(d.Call(u"GetFile", {Variant(0)}).value->bstrVal), u"/b");
  EXPECT_EQ(std::u16string_view(d.Call(u"GetFile", {Variant(7)}).value->bstrVal), u"");
  d.Call(u"Clear");
  EXPECT_EQ(d.Call(u"GetFileCount").value->lVal, 0);
}

TEST_F(DataCache, FileDependenciesWatchTheLastWriteTime) {
  TempFolder temp;
  WriteFileBytes(temp / "watched.txt", "a");
  DispatchDriver d = Make<CCacheDependency>();
  d.Call(u"AddFile", {Variant(std::u16string_view(Wide(temp / "watched.txt")))});
  d.Call(u"AddFile", {Variant(std::u16string_view(Wide(temp / "absent.txt")))});
  Insert(u"f", Variant(1), Variant(d.target()));
  // Changing the dependency object later changes nothing.
  d.Call(u"Clear");
  EXPECT_EQ(Item(u"f")->lVal, 1);
  // A path that found nothing then and finds nothing now keeps the entry;
  // touching the watched file ends it.
  struct utimbuf times{1000000000, 1000000000};
  ASSERT_EQ(utime((temp / "watched.txt").c_str(), &times), 0);
  EXPECT_EQ(Item(u"f").type(), VT_NULL);
  EXPECT_EQ(CDataCacheManager::Instance().size(), 0u);
  // A file made after the insert ends it too.
  DispatchDriver later = Make<CCacheDependency>();
  later.Call(u"AddFile", {Variant(std::u16string_view(Wide(temp / "*.new")))});
  Insert(u"g", Variant(2), Variant(later.target()));
  EXPECT_EQ(Item(u"g")->lVal, 2);
  WriteFileBytes(temp / "x.new", "");
  EXPECT_EQ(Item(u"g").type(), VT_NULL);
}

TEST_F(DataCache, KeyDependenciesAndCycles) {
  DispatchDriver onMissing = Make<CCacheDependency>();
  onMissing.Call(u"AddCacheKey", {Variant(u"nothing")});
  Insert(u"a", Variant(1), Variant(onMissing.target()));
  EXPECT_EQ(Item(u"a").type(), VT_NULL);

  // x and y depend on each other: reading either ends, and neither expires
  // by the cycle alone.
  DispatchDriver onY = Make<CCacheDependency>(), onX = Make<CCacheDependency>();
  onY.Call(u"AddCacheKey", {Variant(u"y")});
  onX.Call(u"AddCacheKey", {Variant(u"x")});
  Insert(u"x", Variant(1), Variant(onY.target()));
  Insert(u"y", Variant(2), Variant(onX.target()));
  EXPECT_EQ(Item(u"x")->lVal, 1);
  EXPECT_EQ(Item(u"y")->lVal, 2);
  cache_.Call(u"Remove", {Variant(u"y")});
  EXPECT_EQ(Item(u"x").type(), VT_NULL);
}

TEST_F(DataCache, SqlDependenciesWatchTheFirstValueAndOnlyRead) {
  TempFolder temp;
  const std::u16string db = u"Data Source=" + Wide(temp / "cache.db");
  {
    velk::ComPtr<IDispatch> conn;
    ASSERT_EQ(CoCreateInstance(CLSID_AdoConnection, nullptr, CLSCTX_ALL, IID_IDispatch, conn.ReceiveVoid()), S_OK);
    DispatchDriver c(conn);
    ASSERT_EQ(c.Call(u"Open", {Variant(std::u16string_view(db))}).hr, S_OK);
    ASSERT_EQ(c.Call(u"Execute", {Variant(u"CREATE TABLE t (k integer, v)")}).hr, S_OK);
    ASSERT_EQ(c.Call(u"Execute", {Variant(u"INSERT INTO t VALUES (1, 10), (2, NULL)")}).hr, S_OK);
  }
  auto run = [&](const std::u16string& sql) {
    velk::ComPtr<IDispatch> conn;
    CoCreateInstance(CLSID_AdoConnection, nullptr, CLSCTX_ALL, IID_IDispatch, conn.ReceiveVoid());
    DispatchDriver c(conn);
    c.Call(u"Open", {Variant(std::u16string_view(db))});
    EXPECT_EQ(c.Call(u"Execute", {Variant(std::u16string_view(sql))}).hr, S_OK);
  };
  ExpectTheFirstValueWatched(db, run);
  // From an integer to a text of the same digits: another type, expired.
  InsertWatching(db, u"typed", u"SELECT v FROM t WHERE k = 1");
  run(u"UPDATE t SET v = '11' WHERE k = 1");
  EXPECT_EQ(Item(u"typed").type(), VT_NULL);

  // Anything but one SELECT is never run: the entry ends at once and the
  // table is as it was.
  for (const char16_t* hostile : {u"DELETE FROM t", u"SELECT 1; DELETE FROM t", u"SELECT 1 /* x */ ; DROP TABLE t",
                                  u"UPDATE t SET v = 0"}) {
    InsertWatching(db, u"hostile", hostile);
    EXPECT_EQ(Item(u"hostile").type(), VT_NULL) << upload_test::Narrow(hostile);
  }
  InsertWatching(db, u"count", u"SELECT count(*) FROM t WHERE v IS NOT NULL");
  Variant count = Item(u"count");
  EXPECT_EQ(count->lVal, 1) << count.type();
}

// The same watch on PostgreSQL, with a statement that would write if it ran
// outside the rolled-back transaction.
TEST_F(DataCache, SqlDependenciesOnPostgreSQL) {
  ado_test::PostgresServer server;
  ASSERT_TRUE(server.Start()) << server.log();
  const std::u16string db = Wide(server.ConnectionString());
  auto run = [&](const std::u16string& sql) {
    velk::ComPtr<IDispatch> conn;
    CoCreateInstance(CLSID_AdoConnection, nullptr, CLSCTX_ALL, IID_IDispatch, conn.ReceiveVoid());
    DispatchDriver c(conn);
    EXPECT_EQ(c.Call(u"Open", {Variant(std::u16string_view(db))}).hr, S_OK);
    velk::DispatchResult r = c.Call(u"Execute", {Variant(std::u16string_view(sql))});
    EXPECT_EQ(r.hr, S_OK) << r.excepInfo.description.ToUtf8();
    return r.value;
  };
  run(u"CREATE TABLE t (k integer, v integer)");
  run(u"INSERT INTO t VALUES (1, 10), (2, NULL)");
  // A SELECT that writes (a table made by SELECT INTO) is undone.
  InsertWatching(db, u"writes", u"SELECT 1 INTO made FROM t");
  ExpectTheFirstValueWatched(db, run);
  DispatchDriver tables(run(u"SELECT count(*) FROM pg_tables WHERE tablename = 'made'")->pdispVal);
  Variant made = DispatchDriver(tables.Get(u"Fields", {Variant(0)}).value->pdispVal).Get(u"Value").value;
  ASSERT_EQ(made.ChangeType(VT_I4), S_OK);
  EXPECT_EQ(made->lVal, 0);
}

// PostgreSQL's E'' strings are read as PostgreSQL reads them, and whatever
// the reading makes of a text, the query runs where it cannot write: a
// single SELECT that writes (nextval) fails and changes nothing. A query
// that waits runs outside the cache's lock (other keys read meanwhile) and
// stops at the time limit.
TEST_F(DataCache, SqlDependenciesOnPostgreSQLCannotWriteAndDoNotHoldTheCache) {
  ado_test::PostgresServer server;
  ASSERT_TRUE(server.Start()) << server.log();
  const std::u16string db = Wide(server.ConnectionString());
  velk::ComPtr<IDispatch> holder;
  ASSERT_EQ(CoCreateInstance(CLSID_AdoConnection, nullptr, CLSCTX_ALL, IID_IDispatch, holder.ReceiveVoid()), S_OK);
  DispatchDriver x(holder);
  ASSERT_EQ(x.Call(u"Open", {Variant(std::u16string_view(db))}).hr, S_OK);
  auto run = [&](const std::u16string& sql) {
    velk::DispatchResult r = x.Call(u"Execute", {Variant(std::u16string_view(sql))});
    EXPECT_EQ(r.hr, S_OK) << r.excepInfo.description.ToUtf8();
    return r.value;
  };
  auto scalar = [&](const std::u16string& sql) {
    DispatchDriver rs(run(sql)->pdispVal);
    Variant v = DispatchDriver(rs.Get(u"Fields", {Variant(0)}).value->pdispVal).Get(u"Value").value;
    EXPECT_EQ(v.ChangeType(VT_I4), S_OK);
    return v->lVal;
  };
  run(u"CREATE TABLE t (k integer, v integer)");
  run(u"INSERT INTO t VALUES (1, 10), (2, 20)");
  run(u"CREATE SEQUENCE s");
  for (const char16_t* hostile : {u"SELECT E'\\'' ; COMMIT; DELETE FROM t; COMMIT --'",
                                  u"SELECT e'\\\\' ; DELETE FROM t; --'", u"SELECT nextval('s')"}) {
    InsertWatching(db, u"hostile", hostile);
    EXPECT_EQ(Item(u"hostile").type(), VT_NULL) << upload_test::Narrow(hostile);
  }
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 2);
  EXPECT_EQ(scalar(u"SELECT count(*) FROM pg_sequences WHERE sequencename = 's' AND last_value IS NULL"), 1);
  InsertWatching(db, u"escaped", u"SELECT v FROM t WHERE E'it\\'s' <> '' AND k = 1");
  EXPECT_EQ(Item(u"escaped")->lVal, 1);

  // Another session locks the table: a dependency read waits for it.
  InsertWatching(db, u"watched", u"SELECT v FROM t WHERE k = 2");
  Insert(u"plain", Variant(7));
  ASSERT_EQ(x.Call(u"BeginTrans").hr, S_OK);
  run(u"LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
  std::atomic<bool> waiting{true};
  std::thread reader([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CDataCacheManager::Instance().GetItem(u"watched");
    waiting = false;
    CoUninitialize();
  });
  // Other keys read while that query waits (it cannot end before the lock
  // goes, and the lock goes only after these reads).
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Item(u"plain")->lVal, 7);
  EXPECT_TRUE(waiting.load());
  ASSERT_EQ(x.Call(u"RollbackTrans").hr, S_OK);
  reader.join();

  // With the lock held past the time limit, the read ends there: expired.
  InsertWatching(db, u"limited", u"SELECT v FROM t WHERE k = 2");
  CDataCacheManager::Instance().setSqlTimeLimit(std::chrono::milliseconds(200));
  ASSERT_EQ(x.Call(u"BeginTrans").hr, S_OK);
  run(u"LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
  EXPECT_EQ(Item(u"limited").type(), VT_NULL);
  ASSERT_EQ(x.Call(u"RollbackTrans").hr, S_OK);
  x.Call(u"Close");
}

// On SQLite a query that would run for ever stops at the time limit.
TEST_F(DataCache, SqlDependencyQueriesStopAtTheTimeLimit) {
  TempFolder temp;
  const std::u16string db = u"Data Source=" + Wide(temp / "limit.db");
  CDataCacheManager::Instance().setSqlTimeLimit(std::chrono::milliseconds(200));
  DispatchDriver d = Make<CCacheDependency>();
  d.Call(u"AddSql", {Variant(std::u16string_view(db)),
                     Variant(u"SELECT (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c)")});
  Insert(u"endless", Variant(1), Variant(d.target()));
  EXPECT_EQ(Item(u"endless").type(), VT_NULL);
  // The driver's file functions are refused in a dependency too.
  const std::string marker = temp / "written";
  DispatchDriver w = Make<CCacheDependency>();
  w.Call(u"AddSql", {Variant(std::u16string_view(db)), Variant::FromUtf8("SELECT blob_export(x'41', '" + marker + "')")});
  Insert(u"writer", Variant(1), Variant(w.target()));
  EXPECT_EQ(Item(u"writer").type(), VT_NULL);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SqlDependencyText, OnlyOneSelect) {
  struct Case {
    const char16_t* text;
    bool ok;
  };
  const Case cases[] = {
      {u"SELECT 1", true},
      {u"  select v from t where k = 1;  ", true},
      {u"-- note\nSELECT ';' FROM t", true},
      {u"(SELECT 1)", true},
      {u"SELECT \"a;b\" FROM t", true},
      {u"SELECT 1; SELECT 2", false},
      {u"SELECT 1;DELETE FROM t", false},
      {u"DELETE FROM t", false},
      {u"SELECTED", false},
      {u"SELECT 'unterminated", false},
      {u"SELECT $$;$$", false},
      {u"/* SELECT */ UPDATE t SET v = 1", false},
      // PostgreSQL's E'' strings take backslash escapes; other strings do not.
      {u"SELECT E'\\'' ; COMMIT; DELETE FROM t; COMMIT --'", false},
      {u"SELECT e'a\\\\' ; DELETE FROM t; --'", false},
      {u"SELECT E'it\\'s; fine' FROM t", true},
      {u"SELECT 'a\\' FROM t", true},
      {u"SELECT name'\\' ; DELETE FROM t; --'", false},
      {u"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CSqlDependency::IsSingleSelect(c.text), c.ok) << upload_test::Narrow(c.text);
}

TEST(DataCacheUnload, TheUnloadCheckPurgesWhatHasExpired) {
  velk::ModuleState::Instance().Drop<CDataCacheManager>();
  CDataCacheManager& m = CDataCacheManager::Instance();
  m.Insert(u"old", Variant(1), Variant().get(), CDataCacheManager::Now() - 2.0 / 86400, 0);
  m.Insert(u"new", Variant(2), Variant().get(), 0, 600);
  ASSERT_EQ(m.size(), 2u);
  m.RemoveExpired();
  EXPECT_EQ(m.size(), 1u);
  velk::ModuleState::Instance().Drop<CDataCacheManager>();

  // The library's export runs the purge and still answers S_FALSE while one
  // of its objects lives.
  velk::ComPtr<IDispatch> cache;
  ASSERT_EQ(CoCreateInstance(CLSID_DataCache, nullptr, CLSCTX_ALL, IID_IDispatch, cache.ReceiveVoid()), S_OK);
  void* library = dlopen(VELK_UPLOAD_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE);
  dlclose(library);
}

}  // namespace
