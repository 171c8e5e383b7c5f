// The ADO objects over ODBC, driven as scripts drive them (late-bound calls)
// and through the Field vtable as components use it, with every case run on
// both databases: a SQLite file and a PostgreSQL server of the test's own.
// Connection-string conversion is tested on its own as a table.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "ado/ado_objects.h"
#include "ado/connection_string.h"
#include "platform/com/dispatch_driver.h"
#include "tests/ado/database_fixture.h"

namespace {

using velk::ComPtr;
using velk::DispatchDriver;
using velk::DispatchResult;
using velk::Variant;
using namespace velk::ado;

ado_test::PostgresServer* postgres = nullptr;
upload_test::TempFolder* folder = nullptr;

class AdoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = new upload_test::TempFolder();
    // Driver names resolve through the build's own driver list only.
    setenv("ODBCSYSINI", VELK_ODBC_SYSINI, 1);
  }
  void TearDown() override {
    delete postgres;
    delete folder;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AdoEnvironment);

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Narrow(std::u16string_view s) { return upload_test::Narrow(s); }

template <class T>
ComPtr<IDispatch> Make() {
  ComPtr<IDispatch> d;
  EXPECT_EQ(velk::ComObject<T>::Create(nullptr, IID_IDispatch, d.ReceiveVoid()), S_OK);
  return d;
}

std::vector<BYTE> Pattern(std::size_t n, int seed) {
  std::vector<BYTE> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>((i * 31 + seed) ^ (i >> 9));
  return b;
}

std::vector<BYTE> BytesOf(const Variant& v) {
  std::vector<BYTE> out;
  EXPECT_EQ(velk::ReadByteArray(v.get(), &out), S_OK);
  return out;
}

struct Database {
  std::string name;
  std::string blobType;
};

class Ado : public ::testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    if (GetParam().name == "postgres") {
      // Started on first use: a test program run for one case alone starts
      // only the server it needs.
      if (postgres == nullptr) {
        postgres = new ado_test::PostgresServer();
        postgres->Start();
      }
      ASSERT_TRUE(postgres->started()) << postgres->log();
      connectionString_ = Wide(postgres->ConnectionString());
    } else {
      static int databases = 0;
      connectionString_ = Wide("Data Source=" + (*folder / ("db" + std::to_string(++databases) + ".db")));
    }
    connection_ = Make<CAdoConnection>();
    conn().Call(u"Open", {Variant(std::u16string_view(connectionString_))});
    ASSERT_EQ(conn().Get(u"State").value->lVal, adStateOpen);
    Exec(u"DROP TABLE IF EXISTS items");
    Exec(u"CREATE TABLE items (id integer, name varchar(100), price double precision, data " +
         Wide(GetParam().blobType) + u", note varchar(50))");
  }
  void TearDown() override {
    if (connection_) conn().Call(u"Close");
  }

  DispatchDriver conn() const { return DispatchDriver(connection_); }
  DispatchResult Exec(const std::u16string& sql) {
    DispatchResult r = conn().Call(u"Execute", {Variant(std::u16string_view(sql))});
    EXPECT_EQ(r.hr, S_OK) << Narrow(sql) << ": " << Narrow(r.excepInfo.description.view());
    return r;
  }
  // A recordset opened on sql with the given cursor and lock types.
  DispatchDriver Open(const std::u16string& sql, int cursorType = 0, int lockType = 1) {
    ComPtr<IDispatch> rs = Make<CAdoRecordset>();
    DispatchDriver d(rs);
    DispatchResult r = d.Call(u"Open", {Variant(std::u16string_view(sql)), Variant(connection_.get()),
                                        Variant(cursorType), Variant(lockType)});
    EXPECT_EQ(r.hr, S_OK) << Narrow(r.excepInfo.description.view());
    return d;
  }
  static DispatchDriver FieldOf(const DispatchDriver& rs, const Variant& index) {
    DispatchResult f = rs.Get(u"Fields", {index});
    EXPECT_EQ(f.value.type(), VT_DISPATCH);
    return DispatchDriver(f.value->pdispVal);
  }
  // Inserts one row through a Command with markers.
  void Insert(int id, const std::u16string& name, const Variant& data) {
    ComPtr<IDispatch> cmd = Make<CAdoCommand>();
    DispatchDriver c(cmd);
    ASSERT_EQ(c.Put(u"ActiveConnection", Variant(connection_.get())).hr, S_OK);
    ASSERT_EQ(c.Put(u"CommandText", Variant(u"INSERT INTO items (id, name, data) VALUES (?, ?, ?)")).hr, S_OK);
    DispatchDriver params(c.Get(u"Parameters").value->pdispVal);
    for (const Variant& p : {c.Call(u"CreateParameter", {Variant(u"id"), Variant(adInteger), Variant(1), Variant(0),
                                                         Variant(id)}).value,
                             c.Call(u"CreateParameter", {Variant(u"name"), Variant(adVarWChar), Variant(1),
                                                         Variant(100), Variant(std::u16string_view(name))}).value,
                             c.Call(u"CreateParameter", {Variant(u"data"), Variant(adLongVarBinary), Variant(1),
                                                         Variant(0), data}).value})
      ASSERT_EQ(params.Call(u"Append", {p}).hr, S_OK);
    DispatchResult r = c.Call(u"Execute");
    ASSERT_EQ(r.hr, S_OK) << Narrow(r.excepInfo.description.view());
  }
  long Count() {
    DispatchDriver rs = Open(u"SELECT count(*) FROM items");
    Variant n = FieldOf(rs, Variant(0)).Get(u"Value").value;
    EXPECT_EQ(n.ChangeType(VT_I4), S_OK);
    return n->lVal;
  }

  std::u16string connectionString_;
  ComPtr<IDispatch> connection_;
};

TEST_P(Ado, ValuesComeBackWithTheirAutomationTypes) {
  const std::vector<BYTE> bytes = Pattern(1000, 3);
  const std::u16string name = u"Ünïcode 한국 'quoted'";
  Insert(1, name, velk::MakeByteArray(bytes));
  Exec(u"UPDATE items SET price = 2.5 WHERE id = 1");

  DispatchDriver rs = Open(u"SELECT id, name, price, data, note FROM items");
  ASSERT_EQ(rs.Get(u"EOF").value->boolVal, VARIANT_FALSE);
  Variant id = FieldOf(rs, Variant(u"id")).Get(u"Value").value;
  EXPECT_EQ(id.type(), VT_I4);
  EXPECT_EQ(id->lVal, 1);
  Variant text = FieldOf(rs, Variant(u"NAME")).Get(u"Value").value;  // names without regard to case
  ASSERT_EQ(text.type(), VT_BSTR);
  EXPECT_EQ(std::u16string_view(text->bstrVal), name);
  Variant price = FieldOf(rs, Variant(2)).Get(u"Value").value;
  EXPECT_EQ(price.type(), VT_R8);
  EXPECT_EQ(price->dblVal, 2.5);
  Variant data = FieldOf(rs, Variant(u"data")).Get(u"Value").value;
  EXPECT_EQ(data.type(), VT_ARRAY | VT_UI1);
  EXPECT_EQ(BytesOf(data), bytes);
  EXPECT_EQ(FieldOf(rs, Variant(u"note")).Get(u"Value").value.type(), VT_NULL);
  EXPECT_EQ(Narrow(FieldOf(rs, Variant(1)).Get(u"Name").value->bstrVal), "name");
  EXPECT_EQ(rs.Get(u"Fields").value.type(), VT_DISPATCH);
  EXPECT_EQ(DispatchDriver(rs.Get(u"Fields").value->pdispVal).Get(u"Count").value->lVal, 5);
  // A missing field is an error, not a crash.
  EXPECT_EQ(rs.Get(u"Fields", {Variant(u"nothing")}).hr, DISP_E_EXCEPTION);
  EXPECT_EQ(rs.Call(u"MoveNext").hr, S_OK);
  EXPECT_EQ(rs.Get(u"EOF").value->boolVal, VARIANT_TRUE);
  EXPECT_EQ(FieldOf(rs, Variant(0)).Get(u"Value").excepInfo.scode, static_cast<SCODE>(0x800A0BCD));
}

TEST_P(Ado, ParametersCarryValuesThatLookLikeSql) {
  const std::u16string hostile = u"x'); DROP TABLE items; --";
  Insert(2, hostile, Variant::Null());
  DispatchDriver rs = Open(u"SELECT name, data FROM items");
  EXPECT_EQ(std::u16string_view(FieldOf(rs, Variant(0)).Get(u"Value").value->bstrVal), hostile);
  EXPECT_EQ(FieldOf(rs, Variant(1)).Get(u"Value").value.type(), VT_NULL);
  EXPECT_EQ(Count(), 1);
}

TEST_P(Ado, AppendChunkStreamsAndGetChunkReadsBackThroughTheFieldInterface) {
  // Pieces past the spool's memory part go through its file.
  const std::vector<BYTE> a = Pattern(1536 * 1024, 1), b = Pattern(1536 * 1024, 2), c = Pattern(1000, 9);
  {
    DispatchDriver rs = Open(u"SELECT id, data FROM items WHERE 1 = 0", adOpenForwardOnly, adLockOptimistic);
    ASSERT_EQ(rs.Call(u"AddNew").hr, S_OK);
    ASSERT_EQ(FieldOf(rs, Variant(u"id")).Put(u"Value", Variant(7)).hr, S_OK);
    ComPtr<ADOField> field;
    ASSERT_EQ(FieldOf(rs, Variant(u"data")).target()->QueryInterface(IID_AdoField, field.ReceiveVoid()), S_OK);
    for (const auto* piece : {&a, &b, &c}) ASSERT_EQ(field->AppendChunk(velk::MakeByteArray(*piece).get()), S_OK);
    // Not a byte array: refused, not taken as one.
    EXPECT_NE(field->AppendChunk(Variant(u"text").get()), S_OK);
    DispatchResult u = rs.Call(u"Update");
    ASSERT_EQ(u.hr, S_OK) << Narrow(u.excepInfo.description.view());
  }
  std::vector<BYTE> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());

  DispatchDriver rs = Open(u"SELECT id, data FROM items WHERE id = 7");
  ComPtr<ADOField> field;
  ASSERT_EQ(FieldOf(rs, Variant(1)).target()->QueryInterface(IID_AdoField, field.ReceiveVoid()), S_OK);
  LONG size = 0;
  ASSERT_EQ(field->get_ActualSize(&size), S_OK);
  EXPECT_EQ(size, static_cast<LONG>(all.size()));
  std::vector<BYTE> back;
  for (;;) {
    Variant piece;
    ASSERT_EQ(field->GetChunk(1 << 20, piece.Receive()), S_OK);
    if (piece.type() == VT_NULL) break;
    std::vector<BYTE> p = BytesOf(piece);
    ASSERT_FALSE(p.empty());
    back.insert(back.end(), p.begin(), p.end());
  }
  EXPECT_TRUE(back == all) << back.size() << " bytes back of " << all.size();

  // A value read in part is never handed out cut, as if it were all.
  DispatchDriver again = Open(u"SELECT data FROM items WHERE id = 7");
  ComPtr<ADOField> partly;
  ASSERT_EQ(FieldOf(again, Variant(0)).target()->QueryInterface(IID_AdoField, partly.ReceiveVoid()), S_OK);
  Variant first;
  ASSERT_EQ(partly->GetChunk(1000, first.Receive()), S_OK);
  EXPECT_EQ(BytesOf(first), std::vector<BYTE>(all.begin(), all.begin() + 1000));
  Variant whole;
  const HRESULT hr = partly->get_Value(whole.Receive());
  if (SUCCEEDED(hr)) {
    EXPECT_TRUE(BytesOf(whole) == all);
  }
}

TEST_P(Ado, AppendedPiecesReadBackBeforeAndAfterUpdate) {
  DispatchDriver rs = Open(u"SELECT id, data FROM items WHERE 1 = 0", adOpenForwardOnly, adLockOptimistic);
  ASSERT_EQ(rs.Call(u"AddNew").hr, S_OK);
  DispatchDriver data = FieldOf(rs, Variant(u"data"));
  const std::vector<BYTE> bytes = Pattern(5000, 4);
  ASSERT_EQ(data.Call(u"AppendChunk", {velk::MakeByteArray(bytes)}).hr, S_OK);
  EXPECT_EQ(data.Get(u"ActualSize").value->lVal, 5000);
  EXPECT_EQ(BytesOf(data.Get(u"Value").value), bytes);
  ASSERT_EQ(rs.Call(u"Update").hr, S_OK);
  std::vector<BYTE> pieces;
  for (int i = 0; i < 3; ++i) {
    std::vector<BYTE> p = BytesOf(data.Call(u"GetChunk", {Variant(2000)}).value);
    pieces.insert(pieces.end(), p.begin(), p.end());
  }
  EXPECT_EQ(pieces, bytes);
  EXPECT_EQ(data.Call(u"GetChunk", {Variant(10)}).value.type(), VT_NULL);
}

// A new row written with a value in pieces still takes the key and the
// defaults the database gave it, with the pieces readable as written; a
// column under another name (an alias) leaves the rest refreshed.
TEST_P(Ado, NewRowWithPiecesTakesItsKeyAndDefaults) {
  Exec(u"DROP TABLE IF EXISTS pieces");
  Exec(u"CREATE TABLE pieces (id " + std::u16string(GetParam().name == "sqlite" ? u"integer" : u"serial") +
       u" PRIMARY KEY, note varchar(20) DEFAULT 'fresh', data " + Wide(GetParam().blobType) + u")");
  struct Case {
    std::u16string query;
    long id;
    std::u16string note;
  };
  const Case cases[] = {{u"SELECT id, note, data FROM pieces WHERE 1 = 0", 1, u"fresh"},
                        {u"SELECT id, note AS remark, data FROM pieces WHERE 1 = 0", 2, u""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.query));
    DispatchDriver rs = Open(c.query, adOpenForwardOnly, adLockOptimistic);
    ASSERT_EQ(rs.Call(u"AddNew").hr, S_OK);
    DispatchDriver data = FieldOf(rs, Variant(u"data"));
    const std::vector<BYTE> a = Pattern(1536 * 1024, 7), b = Pattern(700, 8);
    ASSERT_EQ(data.Call(u"AppendChunk", {velk::MakeByteArray(a)}).hr, S_OK);
    ASSERT_EQ(data.Call(u"AppendChunk", {velk::MakeByteArray(b)}).hr, S_OK);
    DispatchResult u = rs.Call(u"Update");
    ASSERT_EQ(u.hr, S_OK) << Narrow(u.excepInfo.description.view());
    Variant id = FieldOf(rs, Variant(0)).Get(u"Value").value;
    ASSERT_EQ(id.ChangeType(VT_I4), S_OK);
    EXPECT_EQ(id->lVal, c.id);
    // Not a column of the table by that name: nothing is read into it.
    Variant note = FieldOf(rs, Variant(1)).Get(u"Value").value;
    if (c.note.empty()) {
      EXPECT_EQ(note.type(), VT_NULL);
    } else {
      ASSERT_EQ(note.type(), VT_BSTR);
      EXPECT_EQ(std::u16string_view(note->bstrVal), c.note);
    }
    std::vector<BYTE> all = a;
    all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(data.Get(u"ActualSize").value->lVal, static_cast<LONG>(all.size()));
    EXPECT_TRUE(BytesOf(data.Get(u"Value").value) == all);
    std::vector<BYTE> pieces;
    for (;;) {
      Variant p = data.Call(u"GetChunk", {Variant(1 << 20)}).value;
      if (p.type() == VT_NULL) break;
      std::vector<BYTE> bytes = BytesOf(p);
      pieces.insert(pieces.end(), bytes.begin(), bytes.end());
    }
    EXPECT_TRUE(pieces == all);
  }
  DispatchDriver stored = Open(u"SELECT data FROM pieces ORDER BY id");
  for (int row = 0; row < 2; ++row) {
    std::vector<BYTE> all = Pattern(1536 * 1024, 7), b = Pattern(700, 8);
    all.insert(all.end(), b.begin(), b.end());
    EXPECT_TRUE(BytesOf(FieldOf(stored, Variant(0)).Get(u"Value").value) == all) << row;
    ASSERT_EQ(stored.Call(u"MoveNext").hr, S_OK);
  }
}

// A NULL long value reads as Null through GetChunk, even when no byte is
// asked for; an empty one as an empty array; ActualSize still answers while
// the value is read in pieces.
TEST_P(Ado, GetChunkTellsNullFromEmptyAndActualSizeStaysReadable) {
  Insert(1, u"null", Variant::Null());
  Exec(u"INSERT INTO items (id, data) VALUES (2, " + std::u16string(GetParam().name == "sqlite" ? u"x''" : u"''::bytea") +
       u")");
  const std::vector<BYTE> bytes = Pattern(3000, 6);
  Insert(3, u"data", velk::MakeByteArray(bytes));
  DispatchDriver rs = Open(u"SELECT id, data FROM items ORDER BY id");
  auto field = [&] {
    ComPtr<ADOField> f;
    EXPECT_EQ(FieldOf(rs, Variant(1)).target()->QueryInterface(IID_AdoField, f.ReceiveVoid()), S_OK);
    return f;
  };
  {
    ComPtr<ADOField> f = field();
    Variant piece;
    ASSERT_EQ(f->GetChunk(0, piece.Receive()), S_OK);
    EXPECT_EQ(piece.type(), VT_NULL);
    LONG size = -1;
    ASSERT_EQ(f->get_ActualSize(&size), S_OK);
    EXPECT_EQ(size, 0);
  }
  ASSERT_EQ(rs.Call(u"MoveNext").hr, S_OK);
  {
    ComPtr<ADOField> f = field();
    Variant piece;
    ASSERT_EQ(f->GetChunk(0, piece.Receive()), S_OK);
    EXPECT_EQ(piece.type(), VT_ARRAY | VT_UI1);
    EXPECT_TRUE(BytesOf(piece).empty());
  }
  ASSERT_EQ(rs.Call(u"MoveNext").hr, S_OK);
  {
    ComPtr<ADOField> f = field();
    Variant first;
    ASSERT_EQ(f->GetChunk(1000, first.Receive()), S_OK);
    EXPECT_EQ(BytesOf(first), std::vector<BYTE>(bytes.begin(), bytes.begin() + 1000));
    LONG size = -1;
    ASSERT_EQ(f->get_ActualSize(&size), S_OK);
    EXPECT_EQ(size, 3000);
    Variant rest;
    ASSERT_EQ(f->GetChunk(5000, rest.Receive()), S_OK);
    EXPECT_EQ(BytesOf(rest), std::vector<BYTE>(bytes.begin() + 1000, bytes.end()));
    ASSERT_EQ(f->get_ActualSize(&size), S_OK);
    EXPECT_EQ(size, 3000);
  }
  // A page's own Blob reads through the same calls: NULL gives Null.
  DispatchDriver again = Open(u"SELECT data FROM items WHERE id = 1");
  ComPtr<ADOField> f;
  ASSERT_EQ(FieldOf(again, Variant(0)).target()->QueryInterface(IID_AdoField, f.ReceiveVoid()), S_OK);
  LONG size = -1;
  ASSERT_EQ(f->get_ActualSize(&size), S_OK);
  Variant whole;
  ASSERT_EQ(f->GetChunk(size, whole.Receive()), S_OK);
  EXPECT_EQ(whole.type(), VT_NULL);
}

// DECIMAL and NUMERIC columns read as numbers on both databases.
TEST_P(Ado, DecimalAndNumericColumnsReadAsNumbers) {
  Exec(u"DROP TABLE IF EXISTS money");
  Exec(u"CREATE TABLE money (a DECIMAL(10,2), b NUMERIC(12,3), c NUMERIC, d decimal)");
  Exec(u"INSERT INTO money VALUES (12.34, -5.125, 7, 0.5)");
  DispatchDriver rs = Open(u"SELECT a, b, c, d FROM money");
  const double expected[] = {12.34, -5.125, 7, 0.5};
  for (int i = 0; i < 4; ++i) {
    DispatchDriver f = FieldOf(rs, Variant(i));
    Variant v = f.Get(u"Value").value;
    EXPECT_EQ(v.type(), VT_R8) << i;
    if (v.type() == VT_R8) {
      EXPECT_DOUBLE_EQ(v->dblVal, expected[i]) << i;
    }
    const LONG type = f.Get(u"Type").value->lVal;
    EXPECT_TRUE(type == adNumeric || type == adDecimal || type == adDouble) << i << ": " << type;
  }
}

TEST_P(Ado, FetchedRowsChangeThroughTheirPrimaryKey) {
  Exec(u"DROP TABLE IF EXISTS keyed");
  Exec(u"CREATE TABLE keyed (id integer PRIMARY KEY, name varchar(50), data " + Wide(GetParam().blobType) + u")");
  Exec(u"INSERT INTO keyed (id, name) VALUES (1, 'one'), (2, 'two')");
  {
    DispatchDriver rs = Open(u"SELECT id, name, data FROM keyed WHERE id = 2", adOpenForwardOnly, adLockOptimistic);
    ASSERT_EQ(FieldOf(rs, Variant(u"name")).Put(u"Value", Variant(u"zwei")).hr, S_OK);
    EXPECT_EQ(std::u16string_view(FieldOf(rs, Variant(u"name")).Get(u"Value").value->bstrVal), u"zwei");
    ASSERT_EQ(FieldOf(rs, Variant(u"data")).Call(u"AppendChunk", {velk::MakeByteArray(Pattern(3000, 5))}).hr, S_OK);
    velk::DispatchResult u = rs.Call(u"Update");
    ASSERT_EQ(u.hr, S_OK) << Narrow(u.excepInfo.description.view());
  }
  DispatchDriver rs = Open(u"SELECT id, name, data FROM keyed ORDER BY id", adOpenStatic);
  EXPECT_EQ(std::u16string_view(FieldOf(rs, Variant(1)).Get(u"Value").value->bstrVal), u"one");
  EXPECT_EQ(FieldOf(rs, Variant(2)).Get(u"Value").value.type(), VT_NULL);
  rs.Call(u"MoveNext");
  EXPECT_EQ(std::u16string_view(FieldOf(rs, Variant(1)).Get(u"Value").value->bstrVal), u"zwei");
  EXPECT_EQ(BytesOf(FieldOf(rs, Variant(2)).Get(u"Value").value), Pattern(3000, 5));

  // A table without a primary key cannot say which row to change: refused.
  Insert(1, u"a", Variant::Null());
  DispatchDriver nokey = Open(u"SELECT id, name FROM items", adOpenForwardOnly, adLockOptimistic);
  ASSERT_EQ(FieldOf(nokey, Variant(u"name")).Put(u"Value", Variant(u"b")).hr, S_OK);
  EXPECT_EQ(nokey.Call(u"Update").hr, DISP_E_EXCEPTION);
  // A read-only recordset refuses the change itself.
  DispatchDriver readOnly = Open(u"SELECT id, name FROM keyed");
  EXPECT_EQ(FieldOf(readOnly, Variant(u"name")).Put(u"Value", Variant(u"x")).hr, DISP_E_EXCEPTION);
}

TEST_P(Ado, RollbackDropsAndCommitKeeps) {
  ASSERT_EQ(conn().Call(u"BeginTrans").hr, S_OK);
  Insert(1, u"a", Variant::Null());
  ASSERT_EQ(conn().Call(u"RollbackTrans").hr, S_OK);
  EXPECT_EQ(Count(), 0);
  ASSERT_EQ(conn().Call(u"BeginTrans").hr, S_OK);
  Insert(1, u"a", Variant::Null());
  ASSERT_EQ(conn().Call(u"CommitTrans").hr, S_OK);
  EXPECT_EQ(Count(), 1);
}

TEST_P(Ado, StaticCursorsCountAndMoveBackForwardOnlyStartsOver) {
  for (int i = 1; i <= 3; ++i) Insert(i, u"n", Variant::Null());
  DispatchDriver rs = Open(u"SELECT id FROM items ORDER BY id", adOpenStatic);
  EXPECT_EQ(rs.Get(u"RecordCount").value->lVal, 3);
  ASSERT_EQ(rs.Call(u"MoveLast").hr, S_OK);
  EXPECT_EQ(FieldOf(rs, Variant(0)).Get(u"Value").value->lVal, 3);
  ASSERT_EQ(rs.Call(u"MovePrevious").hr, S_OK);
  EXPECT_EQ(FieldOf(rs, Variant(0)).Get(u"Value").value->lVal, 2);

  DispatchDriver fwd = Open(u"SELECT id FROM items ORDER BY id");
  EXPECT_EQ(fwd.Get(u"RecordCount").value->lVal, -1);
  int seen = 0;
  while (fwd.Get(u"EOF").value->boolVal == VARIANT_FALSE) {
    ++seen;
    fwd.Call(u"MoveNext");
  }
  EXPECT_EQ(seen, 3);
  ASSERT_EQ(fwd.Call(u"MoveFirst").hr, S_OK);
  EXPECT_EQ(FieldOf(fwd, Variant(0)).Get(u"Value").value->lVal, 1);
  EXPECT_EQ(fwd.Call(u"MovePrevious").hr, DISP_E_EXCEPTION);
  // A read-only recordset refuses AddNew.
  EXPECT_EQ(fwd.Call(u"AddNew").excepInfo.scode, static_cast<SCODE>(0x800A0CB3));
}

// A long text written in pieces reads back whole and in pieces, before and
// after Update, and from a recordset of its own.
TEST_P(Ado, LongTextInPiecesReadsBackWholeAndInPieces) {
  Exec(u"DROP TABLE IF EXISTS notes");
  Exec(u"CREATE TABLE notes (id integer, body text)");
  std::u16string piece;
  for (int i = 0; i < 300000; ++i) piece.push_back(static_cast<char16_t>(u'a' + i % 26 + (i % 7 == 0 ? 0x400 : 0)));
  const std::u16string all = piece + piece + u"Ende";  // past the spool's memory part
  auto readPieces = [](DispatchDriver field) {
    std::u16string back;
    for (;;) {
      Variant p = field.Call(u"GetChunk", {Variant(100000)}).value;
      if (p.type() == VT_NULL) break;
      EXPECT_EQ(p.type(), VT_BSTR);
      if (p.type() != VT_BSTR) break;
      back += std::u16string_view(p->bstrVal, SysStringLen(p->bstrVal));
    }
    return back;
  };
  {
    DispatchDriver rs = Open(u"SELECT id, body FROM notes WHERE 1 = 0", adOpenForwardOnly, adLockOptimistic);
    ASSERT_EQ(rs.Call(u"AddNew").hr, S_OK);
    ASSERT_EQ(FieldOf(rs, Variant(u"id")).Put(u"Value", Variant(1)).hr, S_OK);
    DispatchDriver body = FieldOf(rs, Variant(u"body"));
    for (std::u16string_view p : {std::u16string_view(piece), std::u16string_view(piece), std::u16string_view(u"Ende")})
      ASSERT_EQ(body.Call(u"AppendChunk", {Variant(p)}).hr, S_OK);
    Variant before = body.Get(u"Value").value;
    ASSERT_EQ(before.type(), VT_BSTR);
    EXPECT_TRUE(std::u16string_view(before->bstrVal, SysStringLen(before->bstrVal)) == all);
    EXPECT_TRUE(readPieces(body) == all);
    DispatchResult u = rs.Call(u"Update");
    ASSERT_EQ(u.hr, S_OK) << Narrow(u.excepInfo.description.view());
    Variant after = body.Get(u"Value").value;
    ASSERT_EQ(after.type(), VT_BSTR);
    EXPECT_TRUE(std::u16string_view(after->bstrVal, SysStringLen(after->bstrVal)) == all);
  }
  DispatchDriver rs = Open(u"SELECT body FROM notes WHERE id = 1");
  EXPECT_TRUE(readPieces(FieldOf(rs, Variant(0))) == all);
}

// Texts of every length around the size of the first piece read back
// whole, on forward-only and static recordsets, a pair of surrogates
// across the pieces' edge included.
TEST_P(Ado, TextsOfAnyLengthReadBackWhole) {
  Exec(u"DROP TABLE IF EXISTS texts");
  Exec(u"CREATE TABLE texts (id integer, body text)");
  const std::size_t lengths[] = {0, 1, 4094, 4095, 4096, 4097, 8190, 8191, 8192, 100003};
  std::vector<std::u16string> bodies;
  int id = 0;
  for (std::size_t n : lengths) {
    std::u16string body;
    for (std::size_t i = 0; i < n; ++i) body.push_back(static_cast<char16_t>(u'a' + i % 26 + (i % 5 ? 0 : 0x430)));
    if (n >= 4096) body.replace(4093, 2, u"\U0001F600");  // units 4093 and 4094
    bodies.push_back(body);
    DispatchDriver add = Open(u"SELECT id, body FROM texts WHERE 1 = 0", adOpenForwardOnly, adLockOptimistic);
    ASSERT_EQ(add.Call(u"AddNew").hr, S_OK);
    ASSERT_EQ(FieldOf(add, Variant(0)).Put(u"Value", Variant(++id)).hr, S_OK);
    ASSERT_EQ(FieldOf(add, Variant(1)).Put(u"Value", Variant(std::u16string_view(body))).hr, S_OK);
    DispatchResult r = add.Call(u"Update");
    ASSERT_EQ(r.hr, S_OK) << Narrow(r.excepInfo.description.view());
  }
  for (int cursorType : {adOpenForwardOnly, adOpenStatic}) {
    DispatchDriver rs = Open(u"SELECT body FROM texts ORDER BY id", cursorType);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      Variant v = FieldOf(rs, Variant(0)).Get(u"Value").value;
      ASSERT_EQ(v.type(), VT_BSTR) << i;
      EXPECT_TRUE(std::u16string_view(v->bstrVal, SysStringLen(v->bstrVal)) == bodies[i])
          << cursorType << " " << lengths[i] << ": " << SysStringLen(v->bstrVal);
      ASSERT_EQ(rs.Call(u"MoveNext").hr, S_OK);
    }
  }
}

// A row of a static recordset changed through its key: the values the
// recordset read stay as they were on every row it moves to, the database
// gets the change, a whole array and an empty one included.
TEST_P(Ado, StaticRowsChangeThroughTheirKeyAndKeepTheirValues) {
  Exec(u"DROP TABLE IF EXISTS keyed");
  Exec(u"CREATE TABLE keyed (id integer PRIMARY KEY, name varchar(50), data " + Wide(GetParam().blobType) + u")");
  Exec(u"INSERT INTO keyed (id, name) VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  const std::vector<BYTE> bytes = Pattern(70000, 11);
  {
    DispatchDriver rs = Open(u"SELECT id, name, data FROM keyed ORDER BY id", adOpenStatic, adLockOptimistic);
    ASSERT_EQ(rs.Call(u"MoveNext").hr, S_OK);
    EXPECT_EQ(std::u16string_view(FieldOf(rs, Variant(1)).Get(u"Value").value->bstrVal), u"two");
    ASSERT_EQ(FieldOf(rs, Variant(u"name")).Put(u"Value", Variant(u"zwei")).hr, S_OK);
    ASSERT_EQ(FieldOf(rs, Variant(u"data")).Put(u"Value", velk::MakeByteArray(bytes)).hr, S_OK);
    DispatchResult u = rs.Call(u"Update");
    ASSERT_EQ(u.hr, S_OK) << Narrow(u.excepInfo.description.view());
    EXPECT_TRUE(BytesOf(FieldOf(rs, Variant(u"data")).Get(u"Value").value) == bytes);
    ASSERT_EQ(rs.Call(u"MoveNext").hr, S_OK);
    ASSERT_EQ(FieldOf(rs, Variant(u"data")).Put(u"Value", velk::MakeByteArray(std::vector<BYTE>{})).hr, S_OK);
    ASSERT_EQ(rs.Call(u"Update").hr, S_OK);
    ASSERT_EQ(rs.Call(u"MoveFirst").hr, S_OK);
    const char16_t* names[] = {u"one", u"two", u"three"};
    for (int row = 0; row < 3; ++row) {
      EXPECT_EQ(FieldOf(rs, Variant(0)).Get(u"Value").value->lVal, row + 1);
      EXPECT_EQ(std::u16string_view(FieldOf(rs, Variant(1)).Get(u"Value").value->bstrVal), names[row]);
      EXPECT_EQ(FieldOf(rs, Variant(2)).Get(u"Value").value.type(), VT_NULL);
      ASSERT_EQ(rs.Call(u"MoveNext").hr, S_OK);
    }
  }
  DispatchDriver rs = Open(u"SELECT name, data FROM keyed ORDER BY id", adOpenStatic);
  ASSERT_EQ(rs.Call(u"MoveNext").hr, S_OK);
  EXPECT_EQ(std::u16string_view(FieldOf(rs, Variant(0)).Get(u"Value").value->bstrVal), u"zwei");
  EXPECT_TRUE(BytesOf(FieldOf(rs, Variant(1)).Get(u"Value").value) == bytes);
  ComPtr<ADOField> field;
  ASSERT_EQ(FieldOf(rs, Variant(1)).target()->QueryInterface(IID_AdoField, field.ReceiveVoid()), S_OK);
  Variant first;
  ASSERT_EQ(field->GetChunk(1000, first.Receive()), S_OK);
  EXPECT_EQ(BytesOf(first), std::vector<BYTE>(bytes.begin(), bytes.begin() + 1000));
  ASSERT_EQ(rs.Call(u"MoveNext").hr, S_OK);
  Variant empty = FieldOf(rs, Variant(1)).Get(u"Value").value;
  ASSERT_EQ(empty.type(), VT_ARRAY | VT_UI1);
  EXPECT_TRUE(BytesOf(empty).empty());
  ASSERT_EQ(rs.Call(u"MovePrevious").hr, S_OK);
  EXPECT_TRUE(BytesOf(FieldOf(rs, Variant(1)).Get(u"Value").value) == bytes);
}

TEST_P(Ado, DriverErrorsCarryTheirSqlstate) {
  DispatchResult r = conn().Call(u"Execute", {Variant(u"SELEC nothing")});
  ASSERT_EQ(r.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(r.excepInfo.scode, E_FAIL);
  const std::string text = Narrow(r.excepInfo.description.view());
  EXPECT_EQ(text.rfind("[", 0), 0u) << text;
  EXPECT_EQ(text[6], ']') << text;
  // A statement without rows gives a closed recordset and the rows it changed.
  Insert(1, u"a", Variant::Null());
  Insert(2, u"b", Variant::Null());
  DispatchResult d = conn().Call(u"Execute", {Variant(u"DELETE FROM items")});
  ASSERT_EQ(d.hr, S_OK);
  DispatchDriver closed(d.value->pdispVal);
  EXPECT_EQ(closed.Get(u"State").value->lVal, adStateClosed);
  EXPECT_EQ(closed.Get(u"EOF").excepInfo.scode, static_cast<SCODE>(0x800A0E78));
}

TEST_P(Ado, ClosingTheConnectionEndsItsRecordsets) {
  Insert(1, u"a", Variant::Null());
  DispatchDriver rs = Open(u"SELECT id FROM items");
  ASSERT_EQ(conn().Call(u"Close").hr, S_OK);
  EXPECT_EQ(rs.Get(u"State").value->lVal, adStateClosed);
  EXPECT_EQ(rs.Call(u"MoveNext").hr, DISP_E_EXCEPTION);
  connection_.Reset();
}

INSTANTIATE_TEST_SUITE_P(Databases, Ado,
                         ::testing::Values(Database{"sqlite", "blob"}, Database{"postgres", "bytea"}),
                         [](const auto& info) { return info.param.name; });

// --- Connection strings ---------------------------------------------------------------------

// The build's driver list as the conversion sees it, without the driver
// manager: SQLite3 and PostgreSQL Unicode, and the data source "pg".
DriverKind TestDriver(std::u16string_view name, std::u16string* spelled) {
  std::string lower = Narrow(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "sqlite3") return *spelled = u"SQLite3", kSqliteDriver;
  if (lower == "postgresql unicode") return *spelled = u"PostgreSQL Unicode", kPostgresDriver;
  return kNoDriver;
}
DriverKind TestDataSource(std::u16string_view name) { return name == u"pg" ? kPostgresDriver : kNoDriver; }
const DriverLookup kTestDrivers{TestDriver, TestDataSource};

TEST(ConnectionString, AdoFormsBecomeOdbcForms) {
  struct Case {
    std::u16string in, user, password;
    std::u16string contains;  // a piece the ODBC text must hold ("" when refused)
  };
  const Case cases[] = {
      {u"Data Source=/tmp/a.db", u"", u"", u"Database=/tmp/a.db;"},
      // The SQLite driver ends every value at a ';', braces or not: refused.
      {u"Provider=SQLite; Data Source = '/tmp/a;b.db'", u"", u"", u""},
      {u"Provider=SQLite; Data Source = '/tmp/a=b.db'", u"", u"", u"Database=/tmp/a=b.db;"},
      {u"Provider=PostgreSQL;Data Source=127.0.0.1;Port=5433;Initial Catalog=x;User ID=u;Password=p", u"", u"",
       u"Server=127.0.0.1;Database=x;Port=5433;UID=u;PWD=p;"},
      {u"Provider=PostgreSQL;Data Source=h;User ID=u;Password=p", u"v", u"q", u"UID=v;PWD=q;"},
      {u"Driver={sqlite3};Database=/tmp/x.db", u"", u"", u"Driver=SQLite3;Database=/tmp/x.db;"},
      {u"DSN=mine;Database=\"a\"\"b\"", u"", u"", u"DSN=mine;Database=a\"b;"},
      // A value that begins with a quote keeps it.
      {u"DSN=mine;Database=\"\"\"y\"", u"", u"", u"Database=\"y;"},
      // The driver keys documented for what is supported pass; any other key
      // (loading native code, writing a trace file, running SQL at connect, a
      // file of more keys) is refused, and so is a value that is not plain.
      {u"Data Source=/tmp/a.db;Timeout=5000;FKSupport=yes", u"", u"", u"Timeout=5000;FKSupport=yes;"},
      {u"Provider=PostgreSQL;Data Source=h;Port=5432;SSLMode=require", u"", u"", u"Port=5432;SSLMode=require;"},
      {u"Driver={SQLite3};Database=/tmp/x.db;NoCreat=1", u"", u"", u"NoCreat=1;"},
      {u"Data Source=/tmp/a.db;LoadExt=/tmp/evil.so", u"", u"", u""},
      {u"Driver={SQLite3};Database=/tmp/x.db;loadext=/tmp/evil.so", u"", u"", u""},
      {u"DSN=mine;LoadExt=/tmp/evil.so", u"", u"", u""},
      {u"Data Source=/tmp/a.db;Tracefile=/tmp/t", u"", u"", u""},
      {u"Provider=PostgreSQL;Data Source=h;ConnSettings=DROP TABLE t", u"", u"", u""},
      {u"Provider=PostgreSQL;Data Source=h;pqopt={sslkey=/etc/x}", u"", u"", u""},
      {u"Provider=PostgreSQL;Data Source=h;Timeout=5", u"", u"", u""},  // SQLite's key
      {u"FILEDSN=/tmp/x.dsn", u"", u"", u""},
      {u"Data Source=/tmp/a.db;Timeout=1;x", u"", u"", u""},
      {u"Data Source=/tmp/a.db;Timeout='1 2'", u"", u"", u""},
      // A value that would end its braces and add keys is refused.
      {u"Data Source=x};Driver={evil", u"", u"", u""},
      {u"Provider=PostgreSQL;Data Source=h", u"", u"pw};x", u""},
      {u"Provider=SQLite;Data Source=a.db", u"", u"pw}x", u"PWD=pw}x;"},
      // What each driver reads: the SQLite driver splits at every ';' (a
      // password or user holding one is refused), the PostgreSQL driver
      // takes braces around a password (where '%' and '+' would be escapes).
      {u"Data Source=/tmp/x.db;Password=\"x;LoadExt=/tmp/evil.so,\"", u"", u"", u""},
      {u"Data Source=/tmp/x.db;User ID=\"x;LoadExt=/tmp/evil.so,\"", u"", u"", u""},
      {u"Data Source=/tmp/x.db", u"", u"x;LoadExt=/tmp/evil.so", u""},
      {u"Data Source=/tmp/x.db;Password='{x'", u"", u"", u""},
      {u"Data Source=/tmp/x.db;Password=' {x'", u"", u"", u""},
      {u"Driver={SQLite3};Database=/tmp/x.db;PWD={x;LoadExt=/tmp/evil.so}", u"", u"", u""},
      {u"DSN=unknown;PWD={x;LoadExt=/tmp/evil.so}", u"", u"", u""},
      {u"Provider=PostgreSQL;Data Source=h;Password=\"a;b%41+\"", u"", u"", u"PWD={a;b%41+};"},
      {u"Provider=PostgreSQL;Data Source=h;User ID=\"u;ConnSettings=x\"", u"", u"", u""},
      {u"Provider=PostgreSQL;Data Source=h;Initial Catalog=\"d;pqopt=x\"", u"", u"", u""},
      // Driver names a driver of the list, never a library file.
      {u"Driver={/tmp/evil.so};Database=/tmp/x.db", u"", u"", u""},
      {u"Driver=libsqlite3odbc.so;Database=/tmp/x.db", u"", u"", u""},
      {u"Driver={PostgreSQL Unicode};Server=h;Port=5432;ReadOnly=1", u"", u"",
       u"Driver=PostgreSQL Unicode;Server=h;Port=5432;ReadOnly=1;"},
      // The drivers' documented keys pass; ADO's own are accepted.
      {u"Data Source=x.db;Timeout=1000;NoTXN=0;SyncPragma=NORMAL;StepAPI=0;LongNames=0", u"", u"",
       u"Database=x.db;Timeout=1000;NoTXN=0;SyncPragma=NORMAL;StepAPI=0;LongNames=0;"},
      {u"Data Source=x.db;Connect Timeout=15;Mode=ReadWrite;JournalMode=WAL", u"", u"", u"JournalMode=WAL;"},
      {u"Provider=PostgreSQL;Servername=h;Username=u;ReadOnly=1;Protocol=7.4-1;UseServerSidePrepare=1", u"", u"",
       u"Server=h;ReadOnly=1;Protocol=7.4-1;UseServerSidePrepare=1;UID=u;"},
      {u"Data Source=x.db;SyncPragma=\"OFF; PRAGMA x\"", u"", u"", u""},
      {u"Provider=PostgreSQL;Data Source=h;Debug=1", u"", u"", u""},
      {u"Provider=PostgreSQL;Data Source=h;CommLog=1", u"", u"", u""},
      {u"Data Source=x.db;SAVEFILE=/tmp/x.dsn", u"", u"", u""},
      {u"Provider=Unknown;Data Source=a", u"", u"", u""},
      {u"Data Source='unterminated", u"", u"", u""},
      {u"novalue", u"", u"", u""},
      {u"", u"", u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string out, error;
    const bool ok = ToOdbcConnectionString(c.in, c.user, c.password, kTestDrivers, &out, &error);
    if (c.contains.empty()) {
      EXPECT_FALSE(ok) << Narrow(c.in) << " gave " << Narrow(out);
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_TRUE(ok) << Narrow(c.in) << ": " << Narrow(error);
      EXPECT_NE(out.find(c.contains), std::u16string::npos) << Narrow(c.in) << " gave " << Narrow(out);
    }
  }
}

TEST(ConnectionString, TheRefusalNamesTheKey) {
  std::u16string out, error;
  ASSERT_FALSE(ToOdbcConnectionString(u"Data Source=/tmp/a.db;LoadExt=/tmp/evil.so", u"", u"", kTestDrivers, &out, &error));
  EXPECT_NE(error.find(u"LoadExt"), std::u16string::npos) << Narrow(error);
  EXPECT_NE(error.find(u"Timeout"), std::u16string::npos) << Narrow(error);  // what is accepted instead
}

// SQL cannot load a shared library into the process, nor read or write files
// through the SQLite driver's own functions, however the connection was
// named; the library's constructor would leave a file if it ran.
TEST(SqliteConnections, RefuseExtensionLoadingAndFileFunctions) {
  const std::string file = *folder / "ext.db";
  const std::string marker = *folder / "loaded";
  for (const std::string& text : {"Data Source=" + file, "Provider=SQLite;Data Source=" + file,
                                  "Driver={SQLite3};Database=" + file}) {
    ComPtr<IDispatch> c = Make<CAdoConnection>();
    DispatchDriver d(c);
    DispatchResult r = d.Call(u"Open", {Variant::FromUtf8(text)});
    ASSERT_EQ(r.hr, S_OK) << text << ": " << Narrow(r.excepInfo.description.view());
    for (const std::string& sql :
         {std::string("SELECT load_extension('") + VELK_SQLITE_ODBC_DRIVER_PATH + "')",
          std::string("select LOAD_EXTENSION('") + VELK_SQLITE_ODBC_DRIVER_PATH + "', 'sqlite3_extension_init')",
          "SELECT blob_export(x'41', '" + marker + "')", std::string("SELECT length(blob_import('/etc/hostname'))")}) {
      DispatchResult q = d.Call(u"Execute", {Variant::FromUtf8(sql)});
      EXPECT_EQ(q.hr, DISP_E_EXCEPTION) << text << ": " << sql;
      EXPECT_NE(Narrow(q.excepInfo.description.view()).find("not authorized"), std::string::npos)
          << sql << ": " << Narrow(q.excepInfo.description.view());
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Ordinary functions still run.
    EXPECT_EQ(d.Call(u"Execute", {Variant(u"SELECT length('abc'), upper('x')")}).hr, S_OK);
    ASSERT_EQ(d.Call(u"Close").hr, S_OK);
  }
}

TEST(ConnectionString, DriverNamesComeFromTheBuildsDriverList) {
  ComPtr<IDispatch> c = Make<CAdoConnection>();
  DispatchDriver d(c);
  const std::string file = *folder / "named.db";
  for (const std::string& text : {"Driver={SQLite3};Database=" + file, "Provider=MSDASQL;Driver=SQLite3;Database=" + file}) {
    velk::DispatchResult r = d.Call(u"Open", {Variant::FromUtf8(text)});
    ASSERT_EQ(r.hr, S_OK) << text << ": " << Narrow(r.excepInfo.description.view());
    EXPECT_EQ(d.Call(u"Execute", {Variant(u"SELECT 1")}).hr, S_OK);
    ASSERT_EQ(d.Call(u"Close").hr, S_OK);
  }
}

TEST(ConnectionString, ShownWithoutPasswords) {
  EXPECT_EQ(HideSecrets(u"Provider=PostgreSQL;User ID=u;Password=secret;Port=1"),
            u"Provider=PostgreSQL;User ID=u;Port=1;");
  EXPECT_EQ(HideSecrets(u"Data Source='a;b';pwd=x"), u"Data Source=\"a;b\";");
}

TEST(ConnectionString, OpenRefusesWhatItCannotUseWithAnError) {
  ComPtr<IDispatch> c = Make<CAdoConnection>();
  DispatchDriver d(c);
  DispatchResult r = d.Call(u"Open", {Variant(u"Provider=Nothing")});
  EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(d.Get(u"State").value->lVal, adStateClosed);
  // A database file that cannot be made is the driver's error.
  r = d.Call(u"Open", {Variant(u"Data Source=/nonexistent-folder/x.db")});
  EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
  ASSERT_EQ(d.Put(u"ConnectionString", Variant(u"Data Source=/tmp/x.db;Password=hidden")).hr, S_OK);
  EXPECT_EQ(Narrow(d.Get(u"ConnectionString").value->bstrVal), "Data Source=/tmp/x.db;");
}

}  // namespace
