// The database layer under the ADO objects: connections and statements of
// unixODBC, kept apart from the COM types (the ODBC headers bring Windows
// type names of their own, so only odbc.cpp includes them).
//
// Values travel as odbc::Value; long values (texts and binaries that a driver
// marks as long) can be read piece by piece with Statement::ReadPiece and
// written piece by piece through a Param's source, so that a large value never
// needs to be held whole by this layer.
//
// A Connection and its Statements belong to one thread at a time (the page's);
// the ODBC environment is made once per process and is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::odbc {

// A failure: the driver's SQLSTATE and its message (several diagnostics
// joined with a line break), or the layer's own text with SQLSTATE "HY000".
struct Error {
  std::string sqlstate;
  std::u16string text;
};

struct Null {};
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanoseconds = 0;
};
using Bytes = std::vector<unsigned char>;
using Value = std::variant<Null, std::int64_t, double, bool, std::u16string, Bytes, DateTime>;

// How a column or parameter's value is carried, chosen from its SQL type.
enum class Kind { Integer, BigInt, Real, Double, Boolean, Text, Binary, Date, Time, Timestamp, Numeric };
Kind KindOf(short sqlType);
// Binaries, and texts whose size the driver gives as unbounded or above
// kLongThreshold, are long: read on demand instead of with the row.
inline constexpr std::uint64_t kLongThreshold = 65536;

struct Column {
  std::u16string name;
  std::u16string baseTable;  // empty when the driver does not say
  short sqlType = 0;
  std::uint64_t size = 0;  // characters or bytes as the driver describes the column
  short digits = 0;
  bool nullable = true;
  bool isLong = false;
};

// A value given to a statement's marker. When `source` is set the value is
// streamed: source fills up to n bytes and answers how many (0 at the end,
// negative on failure); streamLength is the total when known, else -1.
struct Param {
  short sqlType = 0;          // 0: chosen from the value
  std::uint64_t size = 0;     // column size for the driver (0: from the value)
  Value value = Null{};
  // When set, the value is bound from here in place of `value` (no copy);
  // it must stay unchanged until the statement is done with.
  const Value* view = nullptr;
  std::function<long long(void* buffer, std::size_t n)> source;
  long long streamLength = -1;
};

class Statement;

// The drivers the driver manager's list (odbcinst.ini) names, and its data
// sources: which driver a name reaches, by the driver's library: 1 the
// SQLite driver, 2 the PostgreSQL driver, 3 another, 0 no such name.
// *spelled gets the name as the list spells it. Any thread.
int InstalledDriverKind(std::u16string_view name, std::u16string* spelled);
int DataSourceDriverKind(std::u16string_view name);

// The database behind a connection, as its driver names it.
enum class Dbms { Other, SQLite, PostgreSQL };

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects with a finished ODBC connection string; no prompt. A SQLite
  // connection is handed out only with extension loading refused
  // (sqlite_guard.h); otherwise it is closed again and Open fails.
  bool Open(std::u16string_view connectionString, Error* error);
  void Close();
  bool IsOpen() const;
  bool SetAutoCommit(bool on, Error* error);
  bool EndTransaction(bool commit, Error* error);
  // The name quoted as the database quotes identifiers (quote characters in
  // it doubled).
  std::u16string QuoteIdentifier(std::u16string_view name) const;
  // Whether columns may be read in any order after the row is fetched.
  bool ReadsAnyOrder() const { return anyOrder_; }
  Dbms dbms() const { return dbms_; }

  // Runs one query so that it cannot change anything, and reads the first
  // column of its first row (*hasRow false when it gives none). SQLite: the
  // connection is made query-only (PRAGMA query_only); PostgreSQL: its
  // transactions become read-only for the rest of the session, backslashes
  // in plain strings stay literal (standard_conforming_strings), and the
  // query runs in a transaction begun READ ONLY; both: the transaction is
  // rolled back. The query, its rows and the read stop once `limit` has
  // passed. Other databases are refused. The connection stays read-only
  // afterwards: use a connection of its own.
  bool ReadOnlyFirstValue(std::u16string_view query, std::chrono::milliseconds limit, Value* out, short* sqlType,
                          bool* hasRow, Error* error);

  std::unique_ptr<Statement> NewStatement(Error* error);
  // The primary key's columns of a table ("schema.table" or "table"), in key
  // order; empty when it has none or the driver cannot say.
  std::vector<std::u16string> PrimaryKey(std::u16string_view table);

 private:
  friend class Statement;
  void* env_ = nullptr;
  void* dbc_ = nullptr;
  bool connected_ = false;
  bool anyOrder_ = false;
  Dbms dbms_ = Dbms::Other;
  std::u16string quote_ = u"\"";
};

class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Runs text with its markers bound to params (in order). Texts and
  // binaries are bound where they are, not copied: params (and what their
  // views point at) must outlive the statement's rows. Afterwards
  // Columns() describes the result; an empty list means no result set.
  bool Execute(std::u16string_view text, const std::vector<Param>& params, Error* error);
  const std::vector<Column>& Columns() const { return columns_; }
  // Rows the statement changed (-1 when the driver does not know).
  long long RowCount() const;

  enum class Fetch { Row, End, Failed };
  Fetch Next(Error* error);
  // The whole value of column col (0-based) of the current row. A column is
  // read once per row by the driver: read it with Read, or with ReadPiece.
  bool Read(int col, Value* out, Error* error);
  // The length of a long column's value in bytes (texts: UTF-16 bytes), -1
  // when unknown, -2 for NULL; reads nothing of it.
  long long Length(int col, Error* error);
  // Up to n bytes of a long column starting at offset (UTF-16 code units for
  // texts, counted in bytes); answers the count, 0 at the end, -1 on failure.
  // Reading from where the previous piece of the same column ended is a plain
  // continuation; any other offset starts over and skips.
  long long ReadPiece(int col, long long offset, void* buffer, std::size_t n, Error* error);
  void CloseCursor();

 private:
  friend class Connection;
  explicit Statement(Connection& owner);
  bool Describe(Error* error);
  bool BindParams(const std::vector<Param>& params, Error* error);
  bool PutStreams(const std::vector<Param>& params, Error* error);

  Connection& owner_;
  void* stmt_ = nullptr;
  std::vector<Column> columns_;
  // Buffers the bound markers point at while the statement runs.
  struct Bound;
  std::vector<std::unique_ptr<Bound>> bound_;
  int pieceColumn_ = -1;
  long long pieceOffset_ = 0;
  bool pieceEnded_ = false;
};

}  // namespace velk::odbc
