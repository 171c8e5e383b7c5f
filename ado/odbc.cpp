/*
 * Drives unixODBC for the ADO objects: one process-wide environment, lookups that tell which kind
 * of driver a driver name or data source name reaches, and connections with the statements they
 * make. Connection::Open connects through the driver manager, learns the database, identifier
 * quote and SQLGetData abilities, and keeps a SQLite connection only when extension loading is
 * refused on it. A Statement comes from NewStatement and is used in order: Execute (bind, stream,
 * describe), Next for each row, then Read, Length or ReadPiece per column. The piece fields track
 * how far a row's column has been read, and every failure fills an Error with an SQLSTATE and
 * text.
 */
#include "ado/odbc.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <cstring>
#include <mutex>

#include "ado/sqlite_guard.h"

namespace velk::odbc {

namespace {

// Every reinterpret_cast between SQLWCHAR buffers and char16_t text in this file rests on this
// equal size.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's wide characters are UTF-16 code units");

// The wide ODBC calls take non-const SQLWCHAR pointers; here they are handed input text only.
SQLWCHAR* W(const char16_t* s) { return reinterpret_cast<SQLWCHAR*>(const_cast<char16_t*>(s)); }

// The process's one ODBC environment (ODBC 3 behaviour), made on first use
// and kept until the process ends: drivers may keep per-environment state
// that other threads' connections still use.
SQLHENV Environment() {
  // A function-local static is made once even with concurrent callers; a failed allocation is kept
  // as SQL_NULL_HENV, so every later call sees the null handle and callers report IM004 or return
  // 0.
  static SQLHENV env = [] {
    SQLHENV h = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) return SQLHENV(SQL_NULL_HENV);
    // The ODBC version has to be set before any connection handle is allocated on this
    // environment; its result is not checked.
    SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return h;
  }();
  return env;
}

// The diagnostics of a handle: the first record's SQLSTATE, every record's text.
void Diagnose(SQLSMALLINT type, SQLHANDLE handle, Error* error, const char* fallbackState = "HY000") {
  // Callers that do not want details pass null; the helpers then do nothing.
  if (error == nullptr) return;
  error->sqlstate.clear();
  error->text.clear();
  // At most eight records are read; a null handle skips the loop and leaves only the fallbacks.
  for (SQLSMALLINT i = 1; handle != nullptr && i <= 8; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, message, 1024, &length);
    if (!SQL_SUCCEEDED(rc)) break;
    // Only the first record's SQLSTATE is kept, its five code units narrowed to ASCII characters.
    if (error->sqlstate.empty())
      for (int k = 0; k < 5 && state[k] != 0; ++k) error->sqlstate.push_back(static_cast<char>(state[k]));
    if (!error->text.empty()) error->text += u"\n";
    // A truncated message reports its full length, so the count is clamped to the 1023 units the
    // buffer holds before its terminator; a negative length counts as 0.
    error->text.append(reinterpret_cast<const char16_t*>(message),
                       std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)), 1023));
  }
  // With no records, e.g. after a failed connect, the state is the fallback ("08001" from Open,
  // else "HY000") and the text a fixed sentence.
  if (error->sqlstate.empty()) error->sqlstate = fallbackState;
  if (error->text.empty()) error->text = u"The database driver reported a failure without a message.";
}

void SetError(Error* error, const char* state, std::u16string_view text) {
  if (error == nullptr) return;
  error->sqlstate = state;
  error->text = text;
}

bool IsTextType(short t) {
  return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_LONGVARCHAR || t == SQL_WCHAR || t == SQL_WVARCHAR ||
         t == SQL_WLONGVARCHAR || t == SQL_GUID;
}
// A Bytes parameter whose given type is not one of these is bound as SQL_LONGVARBINARY.
bool IsBinaryType(short t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }

}  // namespace

// Every type not listed (character, wide character, GUID, interval and any unknown code) maps to
// Text, so it is read as text.
Kind KindOf(short t) {
  switch (t) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER: return Kind::Integer;
    case SQL_BIGINT: return Kind::BigInt;
    case SQL_REAL: return Kind::Real;
    case SQL_FLOAT:
    case SQL_DOUBLE: return Kind::Double;
    case SQL_DECIMAL:
    case SQL_NUMERIC: return Kind::Numeric;
    case SQL_BIT: return Kind::Boolean;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return Kind::Binary;
    case SQL_TYPE_DATE:
    // The ODBC 2 date, time and timestamp codes are mapped alongside the ODBC 3 ones.
    case SQL_DATE: return Kind::Date;
    case SQL_TYPE_TIME:
    case SQL_TIME: return Kind::Time;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return Kind::Timestamp;
    default: return Kind::Text;
  }
}

namespace {

// Whether the driver refuses SQL's load_extension on this SQLite connection
// (the guard's authorizer answers before anything is loaded).
bool RefusesExtensions(SQLHDBC dbc) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return false;
  // The probe runs on its own statement, freed before returning.
  std::u16string probe = u"SELECT load_extension('')";
  const SQLRETURN rc = SQLExecDirectW(stmt, W(probe.c_str()), static_cast<SQLINTEGER>(probe.size()));
  Error error;
  if (!SQL_SUCCEEDED(rc)) Diagnose(SQL_HANDLE_STMT, stmt, &error);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  // Refusal is recognised only by "not authorized" in the diagnostics: a failed allocation, a
  // success or any other error counts as not refused, and Open then drops the connection.
  return !SQL_SUCCEEDED(rc) && error.text.find(u"not authorized") != std::u16string::npos;
}

}  // namespace

// --- Driver list -----------------------------------------------------------------------------

namespace {

// Case is folded for ASCII letters only; any other character must match exactly, and lengths must
// be equal.
bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// 1 SQLite, 2 PostgreSQL, 3 another driver, from its library's file name.
int KindOfLibrary(std::u16string_view attributes) {
  // "Driver=/path/lib.so\0Setup=...\0": the Driver entry.
  std::u16string library;
  // The attributes are NUL-separated "key=value" entries; a later Driver entry overwrites an
  // earlier one, and "Driver=" with no value is passed over.
  for (std::size_t at = 0; at < attributes.size();) {
    std::size_t end = attributes.find(u'\0', at);
    if (end == std::u16string_view::npos) end = attributes.size();
    std::u16string_view entry = attributes.substr(at, end - at);
    if (entry.size() > 7 && SameName(entry.substr(0, 7), u"Driver=")) library = entry.substr(7);
    at = end + 1;
  }
  // Only the file name after the last '/' is looked at, lowercased: "/usr/lib/libSQLite3odbc.so"
  // gives "libsqlite3odbc.so", hence 1.
  const std::size_t slash = library.rfind(u'/');
  std::u16string file = slash == std::u16string::npos ? library : library.substr(slash + 1);
  for (char16_t& c : file)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  // SQLite is tested first, so a file name holding both words counts as SQLite; with no Driver
  // entry the name is empty and the answer is 3. The numbers match DriverKind in
  // connection_string.h.
  if (file.find(u"sqlite") != std::u16string::npos) return 1;
  if (file.find(u"psqlodbc") != std::u16string::npos) return 2;
  return 3;
}

}  // namespace

// 0 when there is no environment, the name is empty, or the list ends without a match.
int InstalledDriverKind(std::u16string_view name, std::u16string* spelled) {
  SQLHENV env = Environment();
  if (env == SQL_NULL_HENV || name.empty()) return 0;
  static std::mutex lock;  // SQLDrivers walks the list with the environment's position
  std::lock_guard<std::mutex> hold(lock);
  // The first call asks for the top of the list, every later one for the next entry.
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLWCHAR description[256] = {};
    SQLWCHAR attributes[2048] = {};
    SQLSMALLINT descriptionLength = 0, attributesLength = 0;
    const SQLRETURN rc = SQLDriversW(env, direction, description, 256, &descriptionLength, attributes, 2048,
                                     &attributesLength);
    direction = SQL_FETCH_NEXT;
    // The end of the list (SQL_NO_DATA) or a failure both give 0; a walk that ran to its end
    // already leaves the position at the top.
    if (!SQL_SUCCEEDED(rc)) return 0;
    std::u16string_view found(reinterpret_cast<const char16_t*>(description),
                              static_cast<std::size_t>(std::clamp<SQLSMALLINT>(descriptionLength, 0, 255)));
    if (!SameName(found, name)) continue;
    // The list's own spelling is handed back: asking for "sqlite3" may give "SQLite3".
    if (spelled != nullptr) *spelled = found;
    const std::size_t n = static_cast<std::size_t>(std::clamp<SQLSMALLINT>(attributesLength, 0, 2047));
    const int kind = KindOfLibrary(std::u16string_view(reinterpret_cast<const char16_t*>(attributes), n));
    // Finish the walk, so that the next one starts at the top.
    while (SQL_SUCCEEDED(SQLDriversW(env, SQL_FETCH_NEXT, description, 256, &descriptionLength, attributes, 2048,
                                     &attributesLength))) {
    }
    return kind;
  }
}

// The whole list is always walked, matching or not, so the next walk starts at the top; the first
// data source of a repeated name counts.
int DataSourceDriverKind(std::u16string_view name) {
  SQLHENV env = Environment();
  if (env == SQL_NULL_HENV || name.empty()) return 0;
  std::u16string driver;
  {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
      SQLWCHAR dsn[256] = {};
      SQLWCHAR description[256] = {};
      SQLSMALLINT dsnLength = 0, descriptionLength = 0;
      const SQLRETURN rc = SQLDataSourcesW(env, direction, dsn, 256, &dsnLength, description, 256, &descriptionLength);
      direction = SQL_FETCH_NEXT;
      if (!SQL_SUCCEEDED(rc)) break;
      std::u16string_view found(reinterpret_cast<const char16_t*>(dsn),
                                static_cast<std::size_t>(std::clamp<SQLSMALLINT>(dsnLength, 0, 255)));
      if (driver.empty() && SameName(found, name))
        driver.assign(reinterpret_cast<const char16_t*>(description),
                      static_cast<std::size_t>(std::clamp<SQLSMALLINT>(descriptionLength, 0, 255)));
    }
  }
  // The driver name comes from the description field SQLDataSources fills; it is looked up after
  // this function's lock is released, so the two locks are never held together.
  return driver.empty() ? 0 : InstalledDriverKind(driver, nullptr);
}

// --- Connection ------------------------------------------------------------------------------

Connection::Connection() = default;
// A Connection closes itself, disconnecting and freeing its handle.
Connection::~Connection() { Close(); }

bool Connection::Open(std::u16string_view connectionString, Error* error) {
  // Opening again first drops any earlier connection.
  Close();
  SQLHENV env = Environment();
  if (env == SQL_NULL_HENV) {
    SetError(error, "IM004", u"The ODBC environment could not be made.");
    return false;
  }
  // Before any SQLite connection can be opened by the driver.
  InstallSqliteGuard();
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    Diagnose(SQL_HANDLE_ENV, env, error);
    return false;
  }
  std::u16string text(connectionString);
  SQLWCHAR out[1024] = {};
  SQLSMALLINT outLength = 0;
  // With no window and SQL_DRIVER_NOPROMPT the driver manager never asks anyone for missing keys;
  // it fails instead.
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, W(text.c_str()), static_cast<SQLSMALLINT>(text.size()), out, 1024,
                                   &outLength, SQL_DRIVER_NOPROMPT);
  // The text may hold a password: it is not kept.
  std::fill(text.begin(), text.end(), u'\0');
  if (!SQL_SUCCEEDED(rc)) {
    Diagnose(SQL_HANDLE_DBC, dbc, error, "08001");
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return false;
  }
  // The completed connection string written back may hold the password as well, so it is wiped
  // too.
  std::memset(out, 0, sizeof out);
  // From here the handle belongs to the Connection; connected_ makes Close disconnect before
  // freeing it.
  dbc_ = dbc;
  connected_ = true;
  SQLUINTEGER extensions = 0;
  // anyOrder_ becomes true only when the driver reads columns both in any order and past bound
  // ones; when the driver does not answer it keeps its value.
  if (SQL_SUCCEEDED(SQLGetInfoW(dbc, SQL_GETDATA_EXTENSIONS, &extensions, sizeof extensions, nullptr)))
    anyOrder_ = (extensions & SQL_GD_ANY_ORDER) != 0 && (extensions & SQL_GD_ANY_COLUMN) != 0;
  SQLWCHAR quote[8] = {};
  SQLSMALLINT quoteLength = 0;
  // The length passed is in bytes (16), as SQLGetInfoW wants; a space answer means identifiers
  // cannot be quoted, and quote_ then keeps its value.
  if (SQL_SUCCEEDED(SQLGetInfoW(dbc, SQL_IDENTIFIER_QUOTE_CHAR, quote, sizeof quote, &quoteLength)) && quote[0] != 0 &&
      quote[0] != u' ')
    quote_ = std::u16string(1, static_cast<char16_t>(quote[0]));
  SQLWCHAR name[64] = {};
  SQLSMALLINT nameLength = 0;
  // The kind is found again on every open from the lowercased name's start: "PostgreSQL 15" gives
  // "postgresql 15", hence PostgreSQL.
  dbms_ = Dbms::Other;
  if (SQL_SUCCEEDED(SQLGetInfoW(dbc, SQL_DBMS_NAME, name, sizeof name, &nameLength))) {
    std::u16string dbmsName(reinterpret_cast<const char16_t*>(name));
    for (char16_t& c : dbmsName)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (dbmsName.rfind(u"sqlite", 0) == 0) dbms_ = Dbms::SQLite;
    if (dbmsName.rfind(u"postgres", 0) == 0) dbms_ = Dbms::PostgreSQL;
  }
  // A SQLite connection is kept only when the probe shows extension loading refused; otherwise it
  // is closed and 08004 reported.
  if (dbms_ == Dbms::SQLite && !RefusesExtensions(dbc)) {
    Close();
    SetError(error, "08004", u"The SQLite connection is refused: extension loading could not be turned off on it.");
    return false;
  }
  return true;
}

// Close may be called any number of times: without a handle it only clears the fields.
void Connection::Close() {
  if (dbc_ != nullptr) {
    if (connected_) SQLDisconnect(static_cast<SQLHDBC>(dbc_));
    SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_));
  }
  dbc_ = nullptr;
  connected_ = false;
}

bool Connection::IsOpen() const { return connected_; }

// Turning autocommit off starts the explicit transaction that EndTransaction ends;
// ReadOnlyFirstValue relies on that order.
bool Connection::SetAutoCommit(bool on, Error* error) {
  SQLRETURN rc = SQLSetConnectAttrW(static_cast<SQLHDBC>(dbc_), SQL_ATTR_AUTOCOMMIT,
                                    reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
  if (SQL_SUCCEEDED(rc)) return true;
  Diagnose(SQL_HANDLE_DBC, dbc_, error);
  return false;
}

bool Connection::EndTransaction(bool commit, Error* error) {
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, static_cast<SQLHDBC>(dbc_), commit ? SQL_COMMIT : SQL_ROLLBACK);
  if (SQL_SUCCEEDED(rc)) return true;
  Diagnose(SQL_HANDLE_DBC, dbc_, error);
  return false;
}

// Runs a query so that nothing it does is kept and hands back the first column of its first row.
// The outputs are set first, so an early failure leaves Null, no row and type 0.
bool Connection::ReadOnlyFirstValue(std::u16string_view query, std::chrono::milliseconds limit, Value* out,
                                    short* sqlType, bool* hasRow, Error* error) {
  *out = Null{};
  *hasRow = false;
  *sqlType = 0;
  // The limit is at least one millisecond: 0 or a negative limit gives 1, never PostgreSQL's 0,
  // which turns the timeout off.
  const long long ms = std::max<long long>(1, limit.count());
  std::vector<std::u16string> setup;
  if (dbms_ == Dbms::SQLite) {
    setup = {u"PRAGMA query_only = ON"};
  } else if (dbms_ == Dbms::PostgreSQL) {
    // A limit of 2500 ms gives "SET statement_timeout = 2500"; standard_conforming_strings on
    // makes backslashes in string literals plain characters.
    const std::string timeout = std::to_string(ms);
    setup = {u"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", u"SET standard_conforming_strings = on",
             u"SET statement_timeout = " + std::u16string(timeout.begin(), timeout.end())};
  } else {
    // Any other database is refused with HYC00 before anything is run.
    SetError(error, "HYC00", u"Read-only queries are offered on SQLite and PostgreSQL connections only.");
    return false;
  }
  // Each setup statement gets a fresh Statement, freed as soon as it has run.
  auto run = [&](std::u16string_view text) {
    std::unique_ptr<Statement> s = NewStatement(error);
    return s && s->Execute(text, {}, error);
  };
  for (const std::u16string& text : setup)
    if (!run(text)) return false;
  // Autocommit off puts the query inside a transaction that the rollback below undoes.
  if (!SetAutoCommit(false, error)) return false;
  // SET TRANSACTION READ ONLY must come after autocommit is off, so that it applies to the
  // transaction the query runs in; for SQLite nothing is run and ok stays true.
  bool ok = dbms_ != Dbms::PostgreSQL || run(u"SET TRANSACTION READ ONLY");
  if (ok) {
    // SQLite steps the query while it is executed, fetched and read.
    const SqliteDeadline deadline{std::chrono::milliseconds(ms)};
    std::unique_ptr<Statement> s = NewStatement(error);
    ok = s && s->Execute(query, {}, error);
    // A statement with no result columns succeeds with out Null and hasRow false.
    if (ok && !s->Columns().empty()) {
      const Statement::Fetch f = s->Next(error);
      if (f == Statement::Fetch::Failed) {
        ok = false;
      } else if (f == Statement::Fetch::Row) {
        *sqlType = s->Columns()[0].sqlType;
        // hasRow is true only when the value was read.
        ok = s->Read(0, out, error);
        *hasRow = ok;
      }
    }
  }
  // Whatever the text did is undone.
  Error ignored;
  // Rollback and autocommit run whether or not the query succeeded; their errors are dropped so
  // the caller sees the query's own.
  EndTransaction(false, &ignored);
  SetAutoCommit(true, &ignored);
  return ok;
}

// Doubles each quote inside the name: with quote_ '"', the name a"b becomes "a""b" in quotes.
// quote_ must hold a character.
std::u16string Connection::QuoteIdentifier(std::u16string_view name) const {
  std::u16string out = quote_;
  for (char16_t c : name) {
    out.push_back(c);
    if (c == quote_[0]) out.push_back(c);
  }
  return out + quote_;
}

std::unique_ptr<Statement> Connection::NewStatement(Error* error) {
  // A closed connection gives nullptr with 08003.
  if (!connected_) {
    SetError(error, "08003", u"The connection is not open.");
    return nullptr;
  }
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, static_cast<SQLHDBC>(dbc_), &stmt))) {
    Diagnose(SQL_HANDLE_DBC, dbc_, error);
    return nullptr;
  }
  // The Statement keeps a reference to this Connection, so the Connection must outlive it.
  std::unique_ptr<Statement> s(new Statement(*this));
  s->stmt_ = stmt;
  return s;
}

// Errors are dropped: any failure gives an empty list.
std::vector<std::u16string> Connection::PrimaryKey(std::u16string_view table) {
  std::vector<std::pair<short, std::u16string>> keys;
  std::unique_ptr<Statement> s = NewStatement(nullptr);
  if (!s) return {};
  SQLHSTMT h = static_cast<SQLHSTMT>(s->stmt_);
  std::u16string schema, name(table);
  // "public.orders" is split at the first dot into schema "public" and table "orders"; without a
  // dot the schema argument is null.
  if (const std::size_t dot = name.find(u'.'); dot != std::u16string::npos) {
    schema = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  if (!SQL_SUCCEEDED(SQLPrimaryKeysW(h, nullptr, 0, schema.empty() ? nullptr : W(schema.c_str()),
                                     static_cast<SQLSMALLINT>(schema.size()), W(name.c_str()),
                                     static_cast<SQLSMALLINT>(name.size()))))
    return {};
  while (SQL_SUCCEEDED(SQLFetch(h))) {
    SQLWCHAR column[256] = {};
    SQLLEN length = 0;
    SQLSMALLINT seq = 0;
    SQLLEN seqLength = 0;
    // SQLPrimaryKeys' result has the column name in column 4 and its place in the key (KEY_SEQ) in
    // column 5; rows with no name are passed over.
    if (!SQL_SUCCEEDED(SQLGetData(h, 4, SQL_C_WCHAR, column, sizeof column, &length)) || length <= 0) continue;
    SQLGetData(h, 5, SQL_C_SSHORT, &seq, sizeof seq, &seqLength);
    keys.emplace_back(seq, std::u16string(reinterpret_cast<const char16_t*>(column)));
  }
  // Pairs sort by KEY_SEQ, so a composite key comes in key order: (2,"b"),(1,"a") gives a, b.
  std::sort(keys.begin(), keys.end());
  std::vector<std::u16string> out;
  for (auto& k : keys) out.push_back(std::move(k.second));
  return out;
}

// --- Statement -------------------------------------------------------------------------------

struct Statement::Bound {
  // The driver reads this length, NULL or data-at-exec mark when the statement executes, not when
  // it is bound.
  SQLLEN indicator = 0;
  std::int64_t integer = 0;
  double real = 0;
  unsigned char bit = 0;
  SQL_TIMESTAMP_STRUCT timestamp{};
  // Set only for a streamed parameter: PutStreams reaches the Param and its source through it.
  const Param* stream = nullptr;
};

Statement::Statement(Connection& owner) : owner_(owner) {}

Statement::~Statement() {
  if (stmt_ != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(stmt_));
}

bool Statement::BindParams(const std::vector<Param>& params, Error* error) {
  // Bindings of an earlier execution are released here; Execute has already reset them on the
  // handle.
  bound_.clear();
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    // Each Bound is heap-allocated, so the addresses given to the driver stay put while bound_
    // grows.
    auto b = std::make_unique<Bound>();
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLSMALLINT sqlType = p.sqlType;
    SQLULEN size = p.size;
    SQLSMALLINT digits = 0;
    SQLPOINTER data = nullptr;
    SQLLEN bufferLength = 0;
    // A view, when set, is bound instead of the value.
    const Value& value = p.view != nullptr ? *p.view : p.value;
    if (p.source) {
      cType = SQL_C_BINARY;
      if (sqlType == 0) sqlType = SQL_LONGVARBINARY;
      // A stream of unknown length is declared with column size 0x7FFFFFFF; a stream of 5000 bytes
      // with 5000.
      if (size == 0) size = p.streamLength > 0 ? static_cast<SQLULEN>(p.streamLength) : 0x7FFFFFFF;
      b->stream = &p;
      // A known length is passed as SQL_LEN_DATA_AT_EXEC(length), an unknown one as
      // SQL_DATA_AT_EXEC; either makes SQLExecute answer SQL_NEED_DATA.
      b->indicator = p.streamLength >= 0 ? SQL_LEN_DATA_AT_EXEC(static_cast<SQLLEN>(p.streamLength)) : SQL_DATA_AT_EXEC;
      data = b.get();  // the token SQLParamData gives back
    } else if (std::holds_alternative<Null>(value)) {
      if (sqlType == 0) sqlType = SQL_VARCHAR;
      // A NULL with no type is declared VARCHAR of size 1.
      if (size == 0) size = 1;
      b->indicator = SQL_NULL_DATA;
    } else if (auto* n = std::get_if<std::int64_t>(&value)) {
      cType = SQL_C_SBIGINT;
      if (sqlType == 0) sqlType = SQL_BIGINT;
      b->integer = *n;
      data = &b->integer;
    } else if (auto* d = std::get_if<double>(&value)) {
      cType = SQL_C_DOUBLE;
      if (sqlType == 0) sqlType = SQL_DOUBLE;
      b->real = *d;
      data = &b->real;
    } else if (auto* f = std::get_if<bool>(&value)) {
      cType = SQL_C_BIT;
      if (sqlType == 0) sqlType = SQL_BIT;
      b->bit = *f ? 1 : 0;
      data = &b->bit;
    } else if (auto* s = std::get_if<std::u16string>(&value)) {
      cType = SQL_C_WCHAR;
      if (sqlType == 0 || !IsTextType(sqlType)) {
        // A text for a column of another type is converted by the database.
        if (sqlType == 0) sqlType = s->size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      }
      // The size is at least the text's length in code units and at least 1: a declared size 10
      // with a 25-unit text becomes 25; over 4000 units an untyped text is WLONGVARCHAR.
      if (size == 0 || size < s->size()) size = std::max<std::size_t>(s->size(), 1);
      // The indicator counts bytes: 25 code units give 50.
      b->indicator = static_cast<SQLLEN>(s->size() * sizeof(char16_t));
      bufferLength = b->indicator;
      // The driver reads straight from the Value's own string, so params (and any view) must stay
      // alive and unchanged until Execute returns.
      data = const_cast<char16_t*>(s->data());
    } else if (auto* bytes = std::get_if<Bytes>(&value)) {
      cType = SQL_C_BINARY;
      if (sqlType == 0 || !IsBinaryType(sqlType)) sqlType = SQL_LONGVARBINARY;
      if (size == 0 || size < bytes->size()) size = std::max<std::size_t>(bytes->size(), 1);
      b->indicator = static_cast<SQLLEN>(bytes->size());
      bufferLength = b->indicator;
      // An empty binary still needs a buffer: with none the driver would take
      // it for NULL (or refuse it).
      static unsigned char none = 0;
      data = bytes->empty() ? &none : const_cast<unsigned char*>(bytes->data());
    } else if (auto* t = std::get_if<DateTime>(&value)) {
      cType = SQL_C_TYPE_TIMESTAMP;
      // A date for a text or untyped parameter is declared TYPE_TIMESTAMP; 23 and 3 are the size
      // and fraction digits of "yyyy-mm-dd hh:mm:ss.fff".
      if (sqlType == 0 || KindOf(sqlType) == Kind::Text) sqlType = SQL_TYPE_TIMESTAMP;
      b->timestamp.year = static_cast<SQLSMALLINT>(t->year);
      b->timestamp.month = static_cast<SQLUSMALLINT>(t->month);
      b->timestamp.day = static_cast<SQLUSMALLINT>(t->day);
      b->timestamp.hour = static_cast<SQLUSMALLINT>(t->hour);
      b->timestamp.minute = static_cast<SQLUSMALLINT>(t->minute);
      b->timestamp.second = static_cast<SQLUSMALLINT>(t->second);
      // ODBC's fraction field counts nanoseconds, so it is taken as it is.
      b->timestamp.fraction = t->nanoseconds;
      size = 23;
      digits = 3;
      b->indicator = sizeof b->timestamp;
      data = &b->timestamp;
    }
    // ODBC parameter numbers start at 1.
    SQLRETURN rc = SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, cType, sqlType, size, digits,
                                    data, bufferLength, &b->indicator);
    // On a failed bind the earlier parameters stay in bound_ and are released by the next
    // BindParams.
    if (!SQL_SUCCEEDED(rc)) {
      Diagnose(SQL_HANDLE_STMT, stmt_, error);
      return false;
    }
    bound_.push_back(std::move(b));
  }
  return true;
}

// Answers the driver's requests for streamed parameters, piece by piece.
bool Statement::PutStreams(const std::vector<Param>&, Error* error) {
  // Each SQLParamData names the next parameter whose data is wanted through the token set in
  // BindParams; values go in pieces of 1 MiB from a buffer made on first need.
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<unsigned char> buffer;
  for (;;) {
    SQLPOINTER token = nullptr;
    SQLRETURN rc = SQLParamData(h, &token);
    // Any answer other than SQL_NEED_DATA ends the exchange; success or SQL_NO_DATA means the
    // statement ran.
    if (rc != SQL_NEED_DATA) {
      if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return true;
      Diagnose(SQL_HANDLE_STMT, stmt_, error);
      return false;
    }
    const Bound* b = static_cast<const Bound*>(token);
    if (b == nullptr || b->stream == nullptr) {
      SetError(error, "HY000", u"The driver asked for a value that is not streamed.");
      // SQLCancel ends the data-at-exec exchange, so the handle can be used again.
      SQLCancel(h);
      return false;
    }
    if (buffer.empty()) buffer.resize(kPiece);
    bool any = false;
    for (;;) {
      // The source returns the bytes it wrote, 0 at the end of the value, or a negative count on
      // failure.
      long long n = b->stream->source(buffer.data(), buffer.size());
      if (n < 0) {
        SetError(error, "HY000", u"A streamed value could not be read.");
        SQLCancel(h);
        return false;
      }
      if (n == 0) break;
      any = true;
      if (!SQL_SUCCEEDED(SQLPutData(h, buffer.data(), static_cast<SQLLEN>(n)))) {
        Diagnose(SQL_HANDLE_STMT, stmt_, error);
        SQLCancel(h);
        return false;
      }
    }
    // An empty value is a zero-length piece, not none.
    if (!any && !SQL_SUCCEEDED(SQLPutData(h, buffer.data(), 0))) {
      Diagnose(SQL_HANDLE_STMT, stmt_, error);
      SQLCancel(h);
      return false;
    }
  }
}

bool Statement::Execute(std::u16string_view text, const std::vector<Param>& params, Error* error) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  // Closing the cursor and resetting parameters lets one Statement be executed again and again.
  CloseCursor();
  SQLFreeStmt(h, SQL_RESET_PARAMS);
  columns_.clear();
  std::u16string command(text);
  SQLRETURN rc;
  // Without parameters the text runs directly; with them it is prepared, bound, executed, and
  // streams are put when asked for.
  if (params.empty()) {
    rc = SQLExecDirectW(h, W(command.c_str()), static_cast<SQLINTEGER>(command.size()));
  } else {
    rc = SQLPrepareW(h, W(command.c_str()), static_cast<SQLINTEGER>(command.size()));
    if (!SQL_SUCCEEDED(rc)) {
      Diagnose(SQL_HANDLE_STMT, stmt_, error);
      return false;
    }
    if (!BindParams(params, error)) return false;
    rc = SQLExecute(h);
    if (rc == SQL_NEED_DATA) {
      if (!PutStreams(params, error)) return false;
      // Once the streams are put, the statement has run.
      rc = SQL_SUCCESS;
    }
  }
  // SQL_NO_DATA is accepted: an UPDATE or DELETE that touched no rows answers with it.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    Diagnose(SQL_HANDLE_STMT, stmt_, error);
    return false;
  }
  // Columns are described for every statement; one with no result leaves columns_ empty.
  return Describe(error);
}

bool Statement::Describe(Error* error) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  SQLSMALLINT count = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(h, &count))) {
    Diagnose(SQL_HANDLE_STMT, stmt_, error);
    return false;
  }
  for (SQLSMALLINT i = 1; i <= count; ++i) {
    Column c;
    SQLWCHAR name[256] = {};
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(SQLDescribeColW(h, static_cast<SQLUSMALLINT>(i), name, 256, &nameLength, &type, &size, &digits,
                                       &nullable))) {
      Diagnose(SQL_HANDLE_STMT, stmt_, error);
      return false;
    }
    // A truncated name reports its full length, so the copy is clamped to the 255 units the buffer
    // holds.
    c.name.assign(reinterpret_cast<const char16_t*>(name), std::min<SQLSMALLINT>(nameLength, 255));
    c.sqlType = type;
    c.size = size;
    c.digits = digits;
    c.nullable = nullable != SQL_NO_NULLS;
    SQLWCHAR table[256] = {};
    SQLSMALLINT tableLength = 0;
    // The base table is preferred; the plain table name, which may be an alias, is the fallback.
    if (SQL_SUCCEEDED(SQLColAttributeW(h, static_cast<SQLUSMALLINT>(i), SQL_DESC_BASE_TABLE_NAME, table, sizeof table,
                                       &tableLength, nullptr)) &&
        table[0] != 0)
      c.baseTable = reinterpret_cast<const char16_t*>(table);
    else if (SQL_SUCCEEDED(SQLColAttributeW(h, static_cast<SQLUSMALLINT>(i), SQL_DESC_TABLE_NAME, table, sizeof table,
                                            &tableLength, nullptr)))
      c.baseTable = reinterpret_cast<const char16_t*>(table);
    // SQLite's driver describes DECIMAL and NUMERIC columns as text or as
    // doubles (SQLite keeps them with numeric affinity): both are NUMERIC
    // here, as the other databases' such columns are.
    if (owner_.dbms() == Dbms::SQLite && type != SQL_NUMERIC) {
      SQLWCHAR typeName[64] = {};
      SQLSMALLINT typeNameLength = 0;
      if (SQL_SUCCEEDED(SQLColAttributeW(h, static_cast<SQLUSMALLINT>(i), SQL_DESC_TYPE_NAME, typeName,
                                         sizeof typeName, &typeNameLength, nullptr))) {
        std::u16string declared(reinterpret_cast<const char16_t*>(typeName));
        for (char16_t& ch : declared)
          if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
        // The declared type is uppercased and only its start compared: "decimal(10,2)" gives
        // "DECIMAL(10,2)", hence NUMERIC.
        if (declared.rfind(u"DECIMAL", 0) == 0 || declared.rfind(u"NUMERIC", 0) == 0) c.sqlType = type = SQL_NUMERIC;
      }
    }
    // Text counts as long when it is a long type, has no size (0) or is larger than
    // kLongThreshold: a VARCHAR described with size 0 is long.
    const Kind k = KindOf(type);
    // Binary values are always read on demand: some drivers describe any
    // blob with a small size (SQLite's says 255 bytes).
    c.isLong = k == Kind::Binary ||
               (k == Kind::Text && (type == SQL_LONGVARCHAR || type == SQL_WLONGVARCHAR || size == 0 ||
                                    size > kLongThreshold));
    columns_.push_back(std::move(c));
  }
  return true;
}

long long Statement::RowCount() const {
  SQLLEN n = -1;
  // -1 when the driver cannot give a count.
  if (!SQL_SUCCEEDED(SQLRowCount(static_cast<SQLHSTMT>(stmt_), &n))) return -1;
  return n;
}

Statement::Fetch Statement::Next(Error* error) {
  // A new row starts with no column read in part.
  pieceColumn_ = -1;
  pieceOffset_ = 0;
  pieceEnded_ = false;
  SQLRETURN rc = SQLFetch(static_cast<SQLHSTMT>(stmt_));
  if (rc == SQL_NO_DATA) return Fetch::End;
  if (SQL_SUCCEEDED(rc)) return Fetch::Row;
  Diagnose(SQL_HANDLE_STMT, stmt_, error);
  return Fetch::Failed;
}

void Statement::CloseCursor() {
  // SQL_CLOSE drops any pending results but keeps the prepared statement and its bindings.
  SQLFreeStmt(static_cast<SQLHSTMT>(stmt_), SQL_CLOSE);
  pieceColumn_ = -1;
}

namespace {

// A column's whole value as text (NULL as Null). A text longer than the
// first piece is read in one more call into its place, when the driver
// tells the length: drivers may convert the whole remaining value on every
// call, so a long text is not read in small pieces.
bool ReadText(SQLHSTMT h, SQLUSMALLINT n, Value* out, Error* error) {
  // Reading a 10000-unit text: the first call fills 4095 units and reports 20000 bytes; told 10000
  // gives rest 5905 and room 5906, read in place at 4095; it reports 11810 bytes, fewer than
  // 11812, so 5905 units are kept and the text ends at 10000.
  std::u16string text;
  char16_t first[4096];
  char16_t* buffer = first;
  std::size_t room = sizeof first / sizeof(char16_t);  // code units, terminator included
  for (;;) {
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(h, n, SQL_C_WCHAR, buffer, static_cast<SQLLEN>(room * sizeof(char16_t)), &ind);
    if (rc == SQL_NO_DATA) {
      // The room added for the last read held nothing and is taken off again.
      if (buffer != first) text.resize(text.size() - room);
      break;
    }
    if (!SQL_SUCCEEDED(rc)) {
      Diagnose(SQL_HANDLE_STMT, h, error);
      return false;
    }
    if (ind == SQL_NULL_DATA) {
      *out = Null{};
      return true;
    }
    // A piece is cut when the length is unknown or fills the buffer; the last code unit then holds
    // the terminator, so room − 1 units are data.
    const bool cut = ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(room * sizeof(char16_t));
    const std::size_t units = cut ? room - 1 : static_cast<std::size_t>(ind) / sizeof(char16_t);
    if (buffer == first) {
      text.append(first, units);
    } else {
      // The text was grown by room before the read; shrinking by room − units keeps only what
      // arrived, dropping the terminator.
      text.resize(text.size() - (room - units));  // the piece was read in place
    }
    if (rc == SQL_SUCCESS) break;
    // The rest goes straight into the text: all of it when its length is
    // told, else another piece of the first one's size.
    const std::size_t told = ind == SQL_NO_TOTAL ? 0 : static_cast<std::size_t>(ind) / sizeof(char16_t);
    // The told length is what remained before this piece, so rest is what is still missing; with
    // no told length each further piece gets 4095 units.
    const std::size_t rest = told > units ? told - units : sizeof first / sizeof(char16_t) - 1;
    room = std::max<std::size_t>(rest, 1) + 1;
    const std::size_t at = text.size();
    text.resize(at + room);
    buffer = text.data() + at;
  }
  *out = std::move(text);
  return true;
}

// A decimal number written as SQLite writes one (sign, digits, point,
// exponent, surrounding blanks), in any locale; false for anything else.
bool ParseNumber(std::u16string_view text, double* out) {
  std::string ascii;
  for (char16_t c : text) {
    // Any character beyond ASCII makes the text not a number.
    if (c > 0x7F) return false;
    ascii.push_back(static_cast<char>(c));
  }
  const std::size_t first = ascii.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const std::size_t last = ascii.find_last_not_of(" \t\r\n");
  std::string_view s(ascii.data() + first, last - first + 1);
  // from_chars takes no '+', so one leading '+' is dropped first: " +12.5e3 " gives 12500.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Requiring a digit, '-' or '.' first keeps "inf" and "nan", which from_chars would take, as
  // text.
  if (s.empty() || !((s.front() >= '0' && s.front() <= '9') || s.front() == '-' || s.front() == '.')) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be used: "12abc" stays text.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

bool Statement::Read(int col, Value* out, Error* error) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  const SQLUSMALLINT n = static_cast<SQLUSMALLINT>(col + 1);
  // col counts from 0 while ODBC's n counts from 1; at throws for a column that does not exist.
  const Column& c = columns_.at(static_cast<std::size_t>(col));
  // The driver would hand out only the rest of a value read in part.
  if (pieceColumn_ == col && pieceOffset_ > 0) {
    SetError(error, "HY109", u"The value has been read in part already.");
    return false;
  }
  SQLLEN ind = 0;
  SQLRETURN rc;
  // The column is marked read to its end, so a following ReadPiece of it returns 0.
  pieceColumn_ = col;
  pieceOffset_ = 0;
  pieceEnded_ = true;
  auto failed = [&] {
    Diagnose(SQL_HANDLE_STMT, stmt_, error);
    return false;
  };
  switch (KindOf(c.sqlType)) {
    case Kind::Integer:
    case Kind::BigInt: {
      SQLBIGINT v = 0;
      rc = SQLGetData(h, n, SQL_C_SBIGINT, &v, sizeof v, &ind);
      if (!SQL_SUCCEEDED(rc)) return failed();
      *out = ind == SQL_NULL_DATA ? Value(Null{}) : Value(static_cast<std::int64_t>(v));
      return true;
    }
    case Kind::Numeric:
      // SQLite's "12.50" reads as the number 12.5, its "abc" as the text "abc".
      if (owner_.dbms() == Dbms::SQLite) {
        // SQLite keeps what is given: a value that is not a number reads
        // as the text it is.
        Value text;
        if (!ReadText(h, n, &text, error)) return false;
        if (auto* s = std::get_if<std::u16string>(&text)) {
          double number = 0;
          if (ParseNumber(*s, &number)) text = number;
        }
        *out = std::move(text);
        return true;
      }
      [[fallthrough]];
    case Kind::Real:
    case Kind::Double: {
      double v = 0;
      rc = SQLGetData(h, n, SQL_C_DOUBLE, &v, sizeof v, &ind);
      if (!SQL_SUCCEEDED(rc)) return failed();
      *out = ind == SQL_NULL_DATA ? Value(Null{}) : Value(v);
      return true;
    }
    case Kind::Boolean: {
      unsigned char v = 0;
      rc = SQLGetData(h, n, SQL_C_BIT, &v, sizeof v, &ind);
      if (!SQL_SUCCEEDED(rc)) return failed();
      *out = ind == SQL_NULL_DATA ? Value(Null{}) : Value(v != 0);
      return true;
    }
    case Kind::Date:
    case Kind::Time:
    case Kind::Timestamp: {
      DateTime d;
      if (KindOf(c.sqlType) == Kind::Time) {
        SQL_TIME_STRUCT t{};
        rc = SQLGetData(h, n, SQL_C_TYPE_TIME, &t, sizeof t, &ind);
        if (!SQL_SUCCEEDED(rc)) return failed();
        // A time has no date and no fraction: it is given the date 1899-12-30 and fraction 0.
        d = DateTime{1899, 12, 30, t.hour, t.minute, t.second, 0};
      } else {
        SQL_TIMESTAMP_STRUCT t{};
        rc = SQLGetData(h, n, SQL_C_TYPE_TIMESTAMP, &t, sizeof t, &ind);
        if (!SQL_SUCCEEDED(rc)) return failed();
        d = DateTime{t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction};
      }
      *out = ind == SQL_NULL_DATA ? Value(Null{}) : Value(d);
      return true;
    }
    case Kind::Text:
      return ReadText(h, n, out, error);
    case Kind::Binary: {
      Bytes bytes;
      // The length first, so that a large value is read into its place once.
      unsigned char probe = 0;
      // A zero-length buffer asks only for the length, without using up the value.
      rc = SQLGetData(h, n, SQL_C_BINARY, &probe, 0, &ind);
      if (rc == SQL_NO_DATA) {
        *out = Bytes{};
        return true;
      }
      if (!SQL_SUCCEEDED(rc)) return failed();
      if (ind == SQL_NULL_DATA) {
        *out = Null{};
        return true;
      }
      if (ind > 0) bytes.reserve(static_cast<std::size_t>(ind));
      std::size_t have = 0;
      for (;;) {
        // For a 100000-byte blob the reserve makes room 100000 and one call reads it all; when the
        // length is not told, pieces of at least 65536 bytes are added.
        std::size_t room = std::max<std::size_t>(bytes.capacity() - have, 65536);
        bytes.resize(have + room);
        rc = SQLGetData(h, n, SQL_C_BINARY, bytes.data() + have, static_cast<SQLLEN>(room), &ind);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return failed();
        if (ind == SQL_NULL_DATA) {
          *out = Null{};
          return true;
        }
        // got is the bytes in the buffer: the room when the value goes on, else what the indicator
        // says.
        std::size_t got = (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(room)) ? room : static_cast<std::size_t>(ind);
        have += got;
        if (rc == SQL_SUCCESS) break;
      }
      bytes.resize(have);
      *out = std::move(bytes);
      return true;
    }
  }
  return false;
}

// The value's length in bytes (text as UTF-16), 0 when no data is left, -2 for NULL and -1 when
// unknown or failed; the probe reads nothing, so ReadPiece can still start at 0.
long long Statement::Length(int col, Error* error) {
  if (pieceColumn_ == col && pieceOffset_ > 0) {
    SetError(error, "HY109", u"The value has been read in part already.");
    return -1;
  }
  const Column& c = columns_.at(static_cast<std::size_t>(col));
  const bool text = KindOf(c.sqlType) == Kind::Text;
  char16_t probe = 0;
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(static_cast<SQLHSTMT>(stmt_), static_cast<SQLUSMALLINT>(col + 1),
                            text ? SQL_C_WCHAR : SQL_C_BINARY, &probe, 0, &ind);
  // The column becomes the one read in pieces, from its start.
  pieceColumn_ = col;
  pieceOffset_ = 0;
  pieceEnded_ = false;
  if (rc == SQL_NO_DATA) return 0;
  if (!SQL_SUCCEEDED(rc)) {
    Diagnose(SQL_HANDLE_STMT, stmt_, error);
    return -1;
  }
  if (ind == SQL_NULL_DATA) return -2;
  if (ind == SQL_NO_TOTAL) return -1;
  return ind;
}

long long Statement::ReadPiece(int col, long long offset, void* buffer, std::size_t n, Error* error) {
  SQLHSTMT h = static_cast<SQLHSTMT>(stmt_);
  const Column& c = columns_.at(static_cast<std::size_t>(col));
  const bool text = KindOf(c.sqlType) == Kind::Text;
  // Text pieces are a whole number of code units: n 1001 becomes 1000.
  if (text) n &= ~static_cast<std::size_t>(1);
  // Moving to another column starts its pieces from 0.
  if (pieceColumn_ != col) {
    pieceColumn_ = col;
    pieceOffset_ = 0;
    pieceEnded_ = false;
  }
  // The driver hands out a value only forwards, so an offset already passed is refused.
  if (offset < pieceOffset_) {
    SetError(error, "HY109", u"A value read in pieces cannot go back.");
    return -1;
  }
  std::vector<unsigned char> scratch;
  auto piece = [&](void* into, std::size_t room) -> long long {
    if (pieceEnded_ || room == 0) return 0;
    SQLLEN ind = 0;
    SQLRETURN rc;
    std::size_t got;
    if (text) {
      // Texts come with a terminator: one code unit of room more.
      scratch.resize(room + sizeof(char16_t));
      rc = SQLGetData(h, static_cast<SQLUSMALLINT>(col + 1), SQL_C_WCHAR, scratch.data(),
                      static_cast<SQLLEN>(scratch.size()), &ind);
      if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA) {
        pieceEnded_ = true;
        return 0;
      }
      if (!SQL_SUCCEEDED(rc)) return -1;
      got = (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(room)) ? room : static_cast<std::size_t>(ind);
      std::memcpy(into, scratch.data(), got);
    } else {
      rc = SQLGetData(h, static_cast<SQLUSMALLINT>(col + 1), SQL_C_BINARY, into, static_cast<SQLLEN>(room), &ind);
      if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA) {
        pieceEnded_ = true;
        return 0;
      }
      if (!SQL_SUCCEEDED(rc)) return -1;
      got = (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(room)) ? room : static_cast<std::size_t>(ind);
    }
    // Only the last piece of a value answers SQL_SUCCESS; later calls then return 0 without asking
    // the driver.
    if (rc == SQL_SUCCESS) pieceEnded_ = true;
    pieceOffset_ += static_cast<long long>(got);
    return static_cast<long long>(got);
  };
  // Skip up to the offset asked for.
  std::vector<unsigned char> skip;
  while (pieceOffset_ < offset) {
    // Bytes before the offset are read and thrown away, at most 1 MiB at a time.
    skip.resize(static_cast<std::size_t>(std::min<long long>(offset - pieceOffset_, 1 << 20)));
    long long got = piece(skip.data(), skip.size());
    if (got < 0) {
      Diagnose(SQL_HANDLE_STMT, stmt_, error);
      return -1;
    }
    // A value that ends before the offset gives 0, as at its end.
    if (got == 0) return 0;
  }
  long long got = piece(buffer, n);
  // The piece reader does not fill the error itself, so it is filled here; 0 means the value has
  // ended.
  if (got < 0) Diagnose(SQL_HANDLE_STMT, stmt_, error);
  return got;
}

}  // namespace velk::odbc
