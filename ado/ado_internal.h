// What the ADO objects share under their COM faces: the open database
// session of a Connection (which Recordsets and Commands made from it keep
// alive), the cursor of a Recordset (which its Fields and Field objects keep
// alive), the spool that collects AppendChunk pieces, value conversions
// between VARIANTs and database values, and the error report.
//
// All of it belongs to the page's thread (apartment model), like the objects.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/ado/ado_interfaces.h"
#include "ado/connection_string.h"
#include "ado/odbc.h"
#include "platform/com/ptr.h"

namespace velk::ado {

struct Cursor;

// An open database connection and what hangs on it.
struct Session {
  odbc::Connection db;
  int transactionLevel = 0;
  std::vector<std::weak_ptr<Cursor>> cursors;

  // Closes the statements of every live cursor (before the connection goes).
  void CloseCursors();
  // Remembers a cursor made on this session (forgetting those already gone).
  void Track(const std::shared_ptr<Cursor>& cursor);
  ~Session();
};

// Pieces appended to a value: kept in memory up to kSpoolMemory bytes, then
// in an anonymous temporary file, so that a large value written piece by
// piece is never held whole in memory.
class Spool {
 public:
  static constexpr std::size_t kSpoolMemory = 1 << 20;
  Spool() = default;
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  bool Append(const void* data, std::size_t n);
  long long size() const { return size_; }
  // Reading from the start again; Read answers 0 at the end, -1 on failure.
  void Rewind() { readAt_ = 0; }
  void SeekTo(long long offset) { readAt_ = offset; }
  long long Read(void* buffer, std::size_t n);
  // The whole content (for reading back a value that was appended); the
  // second form fills n bytes at out, n being size().
  bool ReadAll(odbc::Bytes* out);
  bool ReadAll(void* out, std::size_t n);
  bool textual = false;  // pieces were texts (UTF-16 bytes)

 private:
  std::vector<unsigned char> memory_;
  std::FILE* file_ = nullptr;
  long long size_ = 0;
  long long readAt_ = 0;
};

// One column value of the current row as the objects see it.
struct Cell {
  bool loaded = false;  // get() holds it (else a long value still in the driver)
  odbc::Value value;
  long long chunkOffset = 0;  // where the next GetChunk continues
  // A long value's length in bytes (texts: UTF-16 bytes) as measured before
  // its first piece was read, so that ActualSize still answers while
  // GetChunk reads it: -1 not measured (or unknown), -2 NULL.
  long long size = -1;
  // A buffered row's value, read where the cursor keeps it instead of copied.
  const odbc::Value* row = nullptr;

  static Cell Of(const odbc::Value& kept) { return Cell{true, odbc::Null{}, 0, -1, &kept}; }
  const odbc::Value& get() const { return row != nullptr ? *row : value; }
};

// A value being written after AddNew.
struct Pending {
  bool set = false;
  odbc::Value value;
  std::shared_ptr<Spool> spool;  // AppendChunk pieces
  long long chunkOffset = 0;
};

struct Cursor {
  std::shared_ptr<Session> session;
  std::unique_ptr<odbc::Statement> stmt;
  std::u16string text;
  std::vector<odbc::Param> params;
  std::vector<odbc::Column> columns;
  std::u16string table;  // where AddNew writes; empty when unknown
  LONG cursorType = adOpenForwardOnly;
  LONG lockType = adLockReadOnly;
  bool open = false;
  bool buffered = false;  // every row read at Open (not forward-only)
  std::vector<std::vector<odbc::Value>> rows;
  long index = -1;  // buffered: the current row
  bool bof = true;
  bool eof = true;
  std::vector<Cell> current;
  // AddNew .. Update (a new row) or the first change of a fetched row ..
  // Update (editing); afterwards, until the next move, the values written
  // stay readable (written).
  bool adding = false;
  bool editing = false;
  bool written = false;
  bool rowIsNew = false;
  // A row added past the end stays current after Update; the next move
  // goes back to the end.
  bool parkedAtEnd = false;
  std::vector<Pending> pending;

  void ClearChanges();
  // What a field reads while a row is changed or just written: every column
  // of a new row, the changed columns of an edited one; null otherwise.
  const Pending* PendingOf(int col) const;
  // Starts changing the current fetched row unless a change is under way;
  // false when the recordset cannot be updated or has no current row.
  bool BeginChange();

  // Runs text and positions on the first row.
  bool Execute(odbc::Error* error);
  // Forward-only: the next row from the driver; buffered: the next index.
  bool Next(odbc::Error* error);
  bool Previous();
  bool First(odbc::Error* error);
  bool Last();
  void Close();
  // Index of the column named name (case-insensitive), -1 when none.
  int ColumnIndex(std::u16string_view name) const;
  bool HasRow() const { return open && !bof && !eof; }
  bool LoadCell(int col, odbc::Error* error);

 private:
  bool Fetch(odbc::Error* error);
};

// Value conversions. ToVariant: NULL as VT_NULL, numbers with their
// Automation types, texts as BSTR, binaries as VT_ARRAY | VT_UI1, dates as
// VT_DATE. FromVariant coerces to the kind a column or parameter wants
// (E_INVALIDARG / DISP_E_TYPEMISMATCH when it cannot).
HRESULT ToVariant(const odbc::Value& value, odbc::Kind kind, VARIANT* out);
HRESULT FromVariant(const VARIANT& in, odbc::Kind kind, odbc::Value* out);
// The natural database value of a VARIANT (for a parameter of no stated type).
HRESULT FromVariantNatural(const VARIANT& in, odbc::Value* out);
short SqlTypeOfAdo(LONG adoType);
LONG AdoTypeOfSql(short sqlType);

// The driver list of the driver manager, for connection strings that name a
// driver or a data source name.
const DriverLookup& InstalledDrivers();

// Error reports (COM error information on the thread).
HRESULT ReportDbError(const CLSID& clsid, const odbc::Error& error);
enum class AdoFault { Closed, Open, NoCurrentRow, NotFound, ReadOnly, BadArgument, NoConnection, NotSupported };
HRESULT ReportAdoError(const CLSID& clsid, AdoFault fault);

// Reaches the Session behind a Connection object (the private interface
// below) or opens one for a connection string.
inline constexpr IID IID_IAdoSessionSource{0x6C3F09B1, 0x52D4, 0x4F8A, {0x9B, 0x11, 0x3E, 0x0D, 0x7A, 0x65, 0x21, 0xC4}};
struct IAdoSessionSource : IUnknown {
  virtual std::shared_ptr<Session> AdoSession() = 0;
};
HRESULT SessionFrom(const VARIANT& connection, const CLSID& reporter, std::shared_ptr<Session>* out);

// Recordset objects made by Connection.Execute and Command.Execute.
HRESULT NewRecordset(std::shared_ptr<Cursor> cursor, IDispatch** out);
// Runs the cursor's statement and hands out its recordset (closed when the
// statement gives no rows); *recordsAffected (when passed) gets the rows the
// statement changed, -1 for a query. Errors are reported under reporter.
HRESULT ExecuteToRecordset(std::shared_ptr<Cursor> cursor, const CLSID& reporter, VARIANT* recordsAffected,
                           IDispatch** out);

}  // namespace velk::ado

template <>
inline const IID& iid_of<velk::ado::IAdoSessionSource>() {
  return velk::ado::IID_IAdoSessionSource;
}
