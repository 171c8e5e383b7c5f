/*
 * Implements the shared machinery behind the ADO objects: session cleanup, the spool that moves
 * AppendChunk data from memory to a temporary file, cursor movement, VARIANT conversions, ADO/ODBC
 * type mapping, error reports and resolving a session from a VARIANT. A Cursor works in one of two
 * modes. A buffered cursor reads every row in Execute and points its current cells into those
 * rows. A forward-only cursor fetches one row at a time into its current cells, and long columns
 * may be loaded later by LoadCell. Next, Previous, First and Last each call ClearChanges, so
 * pending AddNew or edit values do not outlive a move.
 */
#include <algorithm>
#include <cstring>

#include "ado/ado_internal.h"
#include "ado/connection_string.h"
#include "platform/com/automation.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/error_report.h"

namespace velk::ado {

// --- Session ---------------------------------------------------------------------------------

void Session::CloseCursors() {
  // Only cursors whose recordsets still hold them are closed. Closing drops their statements while
  // the connection is still open.
  for (std::weak_ptr<Cursor>& w : cursors)
    if (std::shared_ptr<Cursor> c = w.lock()) c->Close();
  // The list is emptied because every tracked cursor is now either closed or gone.
  cursors.clear();
}

void Session::Track(const std::shared_ptr<Cursor>& cursor) {
  // Pruning expired entries on each Track keeps the list no longer than the live cursors plus the
  // one being added.
  std::erase_if(cursors, [](const std::weak_ptr<Cursor>& w) { return w.expired(); });
  cursors.push_back(cursor);
}

Session::~Session() {
  // Cursors go first so that their statements are released before the connection they were made
  // on.
  CloseCursors();
  db.Close();
}

// --- Spool -----------------------------------------------------------------------------------

Spool::~Spool() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Spool::Append(const void* data, std::size_t n) {
  if (n == 0) return true;
  // The switch happens when the total would pass 1 MiB. For example, with 1,000,000 bytes held,
  // appending 100,000 more gives 1,100,000, which is above 1,048,576, so everything moves to the
  // file.
  if (file_ == nullptr && memory_.size() + n > kSpoolMemory) {
    // Anonymous: created unlinked with O_EXCL, gone when closed.
    file_ = std::tmpfile();
    if (file_ == nullptr) return false;
    // The bytes already gathered are copied first, so the file holds the whole value in append
    // order.
    if (!memory_.empty() && std::fwrite(memory_.data(), 1, memory_.size(), file_) != memory_.size()) return false;
    memory_.clear();
    memory_.shrink_to_fit();
  }
  if (file_ != nullptr) {
    // Read leaves the file position wherever it stopped, so each append seeks back to the end
    // before writing.
    if (std::fseek(file_, 0, SEEK_END) != 0 || std::fwrite(data, 1, n, file_) != n) return false;
  } else {
    const auto* p = static_cast<const unsigned char*>(data);
    memory_.insert(memory_.end(), p, p + n);
  }
  // size_ grows only after a write succeeds. On a failed append, size_ stays at the count accepted
  // before it.
  size_ += static_cast<long long>(n);
  return true;
}

long long Spool::Read(void* buffer, std::size_t n) {
  const long long left = size_ - readAt_;
  // A position at or past the end, including one set by SeekTo, reads as 0 (the end).
  if (left <= 0) return 0;
  // Takes the smaller of the bytes left and the buffer size. For example, with size 10, position 7
  // and n 5, three bytes are read.
  const std::size_t take = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(n)));
  if (file_ != nullptr) {
    // The file position is set on every read because Append may have moved it to the end.
    if (std::fseek(file_, static_cast<long>(readAt_), SEEK_SET) != 0) return -1;
    if (std::fread(buffer, 1, take, file_) != take) return -1;
  } else {
    std::memcpy(buffer, memory_.data() + readAt_, take);
  }
  readAt_ += static_cast<long long>(take);
  return static_cast<long long>(take);
}

bool Spool::ReadAll(odbc::Bytes* out) {
  // The buffer is sized to the whole value before filling it, so the exact-size check in the other
  // overload passes.
  out->resize(static_cast<std::size_t>(size_));
  return ReadAll(out->data(), out->size());
}

bool Spool::ReadAll(void* out, std::size_t n) {
  // The buffer must match the content exactly; any other size is refused without reading.
  if (static_cast<long long>(n) != size_) return false;
  Rewind();
  std::size_t at = 0;
  while (at < n) {
    long long got = Read(static_cast<unsigned char*>(out) + at, n - at);
    // A 0 before n bytes arrive means the content is shorter than size_ claims. A -1 means a read
    // error. Both fail.
    if (got <= 0) return false;
    at += static_cast<std::size_t>(got);
  }
  // Rewinds again so the next Read starts from the beginning, not from the end.
  Rewind();
  return true;
}

// --- Cursor ----------------------------------------------------------------------------------

bool Cursor::Execute(odbc::Error* error) {
  // Gives an error in the driver's form, so callers report it through ReportDbError like any other
  // database failure.
  if (!session || !session->db.IsOpen()) {
    error->sqlstate = "08003";
    error->text = u"The connection is not open.";
    return false;
  }
  // Each run gets a fresh statement. First relies on this to start a forward-only cursor over.
  stmt = session->db.NewStatement(error);
  if (!stmt) return false;
  if (!stmt->Execute(text, params, error)) {
    // Dropping a failed statement leaves LoadCell with no statement, so it reports the value as
    // unavailable instead of reading from it.
    stmt.reset();
    return false;
  }
  columns = stmt->Columns();
  open = true;
  // Changes from an earlier run are discarded before any new row is read.
  ClearChanges();
  if (columns.empty()) {
    // No result set: the recordset stays closed.
    open = false;
    return true;
  }
  // A table given beforehand is kept. Otherwise the first column that names a base table decides
  // where AddNew writes.
  if (table.empty()) {
    for (const odbc::Column& c : columns)
      if (!c.baseTable.empty()) {
        table = c.baseTable;
        break;
      }
  }
  if (buffered) {
    current.clear();  // its cells may point into the rows
    rows.clear();
    for (;;) {
      odbc::Statement::Fetch f = stmt->Next(error);
      if (f == odbc::Statement::Fetch::Failed) return false;
      if (f == odbc::Statement::Fetch::End) break;
      std::vector<odbc::Value> row(columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i)
        if (!stmt->Read(static_cast<int>(i), &row[i], error)) return false;
      rows.push_back(std::move(row));
    }
    // Only the driver's cursor is closed. stmt stays set, which is what LoadCell checks before
    // reading.
    stmt->CloseCursor();
    index = 0;
    // An empty result is both BOF and EOF. Any row makes both false, with index 0 current.
    bof = eof = rows.empty();
    // Cells are rebuilt to the column count before being pointed at the first buffered row.
    // Cell::Of marks them loaded, so LoadCell never reads them from the driver.
    current.assign(columns.size(), Cell{});
    if (!rows.empty())
      for (std::size_t i = 0; i < columns.size(); ++i) current[i] = Cell::Of(rows[0][i]);
    return true;
  }
  // Fetch only sets eof, so bof is cleared first and then copied from eof. An empty result ends as
  // BOF and EOF, and a first row as neither.
  bof = false;
  if (!Fetch(error)) return false;
  bof = eof;
  return true;
}

bool Cursor::Fetch(odbc::Error* error) {
  // Unloaded cells replace the previous row's values even when the fetch reaches the end.
  current.assign(columns.size(), Cell{});
  odbc::Statement::Fetch f = stmt->Next(error);
  if (f == odbc::Statement::Fetch::Failed) return false;
  if (f == odbc::Statement::Fetch::End) {
    eof = true;
    return true;
  }
  eof = false;
  // Values come in column order; long values wait until they are asked for
  // when the driver allows reading columns in any order.
  const bool anyOrder = session->db.ReadsAnyOrder();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Skipped long columns keep loaded false and are read by LoadCell. When the driver needs
    // column order, every column is read here instead.
    if (columns[i].isLong && anyOrder) continue;
    if (!stmt->Read(static_cast<int>(i), &current[i].value, error)) return false;
    current[i].loaded = true;
  }
  return true;
}

bool Cursor::LoadCell(int col, odbc::Error* error) {
  Cell& c = current[static_cast<std::size_t>(col)];
  // Buffered cells and cells Fetch already read come back without touching the driver.
  if (c.loaded) return true;
  if (!stmt) {
    error->sqlstate = "HY010";
    error->text = u"The value is no longer available.";
    return false;
  }
  if (!stmt->Read(col, &c.value, error)) return false;
  c.loaded = true;
  return true;
}

bool Cursor::Next(odbc::Error* error) {
  // ClearChanges resets parkedAtEnd, so its value is saved before the call.
  const bool parked = parkedAtEnd;
  ClearChanges();
  // A row added past the end moves straight to EOF, with no fetch and no index change.
  if (parked) {
    bof = false;
    eof = true;
    return true;
  }
  if (buffered) {
    // index stops at rows.size(). For 3 rows, moving from 2 gives 3 (EOF), and further moves stay
    // at 3.
    if (index < static_cast<long>(rows.size())) ++index;
    bof = false;
    eof = index >= static_cast<long>(rows.size());
    if (!eof)
      for (std::size_t i = 0; i < columns.size(); ++i) current[i] = Cell::Of(rows[index][i]);
    return true;
  }
  bof = false;
  return Fetch(error);
}

bool Cursor::Previous() {
  ClearChanges();
  // index stops at -1, which is BOF. The cells keep the last row's values, but HasRow is false.
  if (index >= 0) --index;
  bof = index < 0;
  // Moving back from past the end clears EOF whenever there are rows. For example, index 3 of 3
  // rows becomes 2, and row 2 is current.
  eof = rows.empty();
  if (!bof && !eof)
    for (std::size_t i = 0; i < columns.size(); ++i) current[i] = Cell::Of(rows[index][i]);
  return true;
}

bool Cursor::First(odbc::Error* error) {
  ClearChanges();
  if (buffered) {
    index = 0;
    bof = eof = rows.empty();
    if (!eof)
      for (std::size_t i = 0; i < columns.size(); ++i) current[i] = Cell::Of(rows[0][i]);
    return true;
  }
  // A forward-only cursor starts over by running its statement again.
  stmt.reset();
  return Execute(error);
}

bool Cursor::Last() {
  ClearChanges();
  // An empty recordset gives index -1, with BOF and EOF both true.
  index = static_cast<long>(rows.size()) - 1;
  bof = eof = rows.empty();
  if (!eof)
    for (std::size_t i = 0; i < columns.size(); ++i) current[i] = Cell::Of(rows[index][i]);
  return true;
}

void Cursor::Close() {
  // Releasing the statement makes any later LoadCell fail instead of reading from a closed cursor.
  stmt.reset();
  open = false;
  rows.clear();
  current.clear();
  ClearChanges();
  bof = eof = true;
}

void Cursor::ClearChanges() {
  adding = editing = written = rowIsNew = parkedAtEnd = false;
  // An empty pending list is how PendingOf knows no change is under way.
  pending.clear();
}

const Pending* Cursor::PendingOf(int col) const {
  if (pending.empty()) return nullptr;
  // col must lie within the columns whenever pending is filled, because it is not bounds-checked
  // here.
  const Pending& p = pending[static_cast<std::size_t>(col)];
  // A new row exposes every column, even unset ones. An edited row exposes only the columns given
  // a value.
  return rowIsNew || p.set ? &p : nullptr;
}

bool Cursor::BeginChange() {
  // Later put_Value calls join the change already under way instead of starting over.
  if (adding || editing) return true;
  // A new row just written stays current but cannot be edited until the cursor moves.
  if (lockType == adLockReadOnly || table.empty() || !HasRow() || (written && rowIsNew)) return false;
  // Clears the written state of the previous Update before the edit begins.
  ClearChanges();
  editing = true;
  pending.assign(columns.size(), Pending{});
  return true;
}

int Cursor::ColumnIndex(std::u16string_view name) const {
  // Only ASCII A–Z are folded, so "Name" matches "NAME", but other letters must match exactly.
  auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  // The first column with a matching name wins when names repeat.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::u16string& n = columns[i].name;
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [&](char16_t a, char16_t b) { return lower(a) == lower(b); }))
      return static_cast<int>(i);
  }
  return -1;
}

// --- Values ----------------------------------------------------------------------------------

HRESULT ToVariant(const odbc::Value& value, odbc::Kind kind, VARIANT* out) {
  // out starts as VT_EMPTY, so a value of no listed alternative comes back empty with S_OK.
  VariantInit(out);
  if (std::holds_alternative<odbc::Null>(value)) {
    out->vt = VT_NULL;
  } else if (auto* n = std::get_if<std::int64_t>(&value)) {
    // VT_I4 is used only for Integer columns within 32-bit range. For example, 5 in an Integer
    // column is VT_I4, while 3000000000 there, or any BigInt, is VT_I8.
    if (kind == odbc::Kind::Integer && *n >= INT32_MIN && *n <= INT32_MAX) {
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(*n);
    } else {
      out->vt = VT_I8;
      out->llVal = *n;
    }
  } else if (auto* d = std::get_if<double>(&value)) {
    // Real columns are narrowed to VT_R4. Every other floating value keeps double precision.
    if (kind == odbc::Kind::Real) {
      out->vt = VT_R4;
      out->fltVal = static_cast<float>(*d);
    } else {
      out->vt = VT_R8;
      out->dblVal = *d;
    }
  } else if (auto* b = std::get_if<bool>(&value)) {
    out->vt = VT_BOOL;
    out->boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (auto* s = std::get_if<std::u16string>(&value)) {
    // Allocated by length, so embedded NUL characters survive.
    out->bstrVal = SysAllocStringLen(s->data(), static_cast<UINT>(s->size()));
    if (out->bstrVal == nullptr) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
  } else if (auto* bytes = std::get_if<odbc::Bytes>(&value)) {
    return MakeByteArray(std::span<const BYTE>(bytes->data(), bytes->size()), out);
  } else if (auto* t = std::get_if<odbc::DateTime>(&value)) {
    // Fractions of a second are not carried into the DATE.
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t->year);
    st.wMonth = static_cast<WORD>(t->month);
    st.wDay = static_cast<WORD>(t->day);
    st.wHour = static_cast<WORD>(t->hour);
    st.wMinute = static_cast<WORD>(t->minute);
    st.wSecond = static_cast<WORD>(t->second);
    DATE date = 0;
    if (!SystemTimeToVariantTime(&st, &date)) return DISP_E_OVERFLOW;
    out->vt = VT_DATE;
    out->date = date;
  }
  return S_OK;
}

HRESULT FromVariantNatural(const VARIANT& in, odbc::Value* out) {
  const VARIANT& v = DerefVariant(in);
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
    // Any VT_ERROR code becomes NULL here. FromVariant treats only DISP_E_PARAMNOTFOUND that way.
    case VT_ERROR: *out = odbc::Null{}; return S_OK;
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
      return FromVariant(v, odbc::Kind::BigInt, out);
    case VT_R4: case VT_R8: case VT_CY: case VT_DECIMAL: return FromVariant(v, odbc::Kind::Double, out);
    case VT_BOOL: return FromVariant(v, odbc::Kind::Boolean, out);
    case VT_DATE: return FromVariant(v, odbc::Kind::Timestamp, out);
    case VT_ARRAY | VT_UI1: return FromVariant(v, odbc::Kind::Binary, out);
    // Strings and every type not listed are coerced to text.
    default: return FromVariant(v, odbc::Kind::Text, out);
  }
}

HRESULT FromVariant(const VARIANT& in, odbc::Kind kind, odbc::Value* out) {
  const VARIANT& v = DerefVariant(in);
  if (v.vt == VT_EMPTY || v.vt == VT_NULL || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND)) {
    *out = odbc::Null{};
    return S_OK;
  }
  Variant holder;
  // Each kind goes through one Automation coercion into holder. A VARIANT that will not convert
  // returns that call's failure code unchanged.
  auto coerce = [&](VARTYPE vt) { return VariantChangeType(holder.AsInput(), &v, 0, vt); };
  switch (kind) {
    case odbc::Kind::Integer:
    case odbc::Kind::BigInt: {
      HRESULT hr = coerce(VT_I8);
      if (FAILED(hr)) return hr;
      *out = static_cast<std::int64_t>(holder->llVal);
      return S_OK;
    }
    case odbc::Kind::Real:
    case odbc::Kind::Double:
    // Numeric values travel as doubles, so they carry a double's precision.
    case odbc::Kind::Numeric: {
      HRESULT hr = coerce(VT_R8);
      if (FAILED(hr)) return hr;
      *out = holder->dblVal;
      return S_OK;
    }
    case odbc::Kind::Boolean: {
      HRESULT hr = coerce(VT_BOOL);
      if (FAILED(hr)) return hr;
      *out = holder->boolVal != VARIANT_FALSE;
      return S_OK;
    }
    case odbc::Kind::Date:
    case odbc::Kind::Time:
    case odbc::Kind::Timestamp: {
      HRESULT hr = coerce(VT_DATE);
      if (FAILED(hr)) return hr;
      SYSTEMTIME st{};
      if (!VariantTimeToSystemTime(holder->date, &st)) return DISP_E_OVERFLOW;
      *out = odbc::DateTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, 0};
      return S_OK;
    }
    case odbc::Kind::Binary: {
      // Only a real byte array is binary data; anything else is refused.
      std::vector<BYTE> bytes;
      HRESULT hr = ReadByteArray(v, &bytes);
      // Every failure to read a byte array is reported as a type mismatch.
      if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
      *out = odbc::Bytes(bytes.begin(), bytes.end());
      return S_OK;
    }
    case odbc::Kind::Text: {
      HRESULT hr = coerce(VT_BSTR);
      if (FAILED(hr)) return hr;
      *out = std::u16string(velk::BstrView(holder->bstrVal));
      return S_OK;
    }
  }
  // Reached only for a kind the switch does not list.
  return E_INVALIDARG;
}

short SqlTypeOfAdo(LONG t) {
  // ODBC's SQL type numbers.
  switch (t) {
    // Both tiny-integer types map to -6. Reading a -6 column back gives adTinyInt.
    case adTinyInt: case adUnsignedTinyInt: return -6;  // SQL_TINYINT
    case adSmallInt: return 5;
    case adInteger: return 4;
    case adBigInt: return -5;
    case adSingle: return 7;
    case adDouble: case adCurrency: return 8;
    case adDecimal: return 3;
    case adNumeric: return 2;
    case adBoolean: return -7;
    // adDate and adDBTimeStamp share one SQL type. Reading it back gives adDBTimeStamp.
    case adDate: case adDBTimeStamp: return 93;
    case adDBDate: return 91;
    case adDBTime: return 92;
    case adGUID: return -11;
    case adChar: return 1;
    case adVarChar: case adBSTR: return 12;
    case adLongVarChar: return -1;
    case adWChar: return -8;
    case adVarWChar: return -9;
    case adLongVarWChar: return -10;
    case adBinary: return -2;
    case adVarBinary: return -3;
    case adLongVarBinary: return -4;
    default: return 0;  // from the value
  }
}

LONG AdoTypeOfSql(short t) {
  switch (t) {
    case -6: return adTinyInt;
    case 5: return adSmallInt;
    case 4: return adInteger;
    case -5: return adBigInt;
    case 7: return adSingle;
    case 6: case 8: return adDouble;
    // DECIMAL and NUMERIC columns alike, on every database.
    case 3:
    // adDecimal writes as 3, but a column of 3 reads back as adNumeric.
    case 2: return adNumeric;
    case -7: return adBoolean;
    case 9: case 91: return adDBDate;
    case 10: case 92: return adDBTime;
    case 11: case 93: return adDBTimeStamp;
    case -11: return adGUID;
    case 1: return adChar;
    case 12: return adVarChar;
    case -1: return adLongVarChar;
    case -8: return adWChar;
    case -9: return adVarWChar;
    case -10: return adLongVarWChar;
    case -2: return adBinary;
    case -3: return adVarBinary;
    case -4: return adLongVarBinary;
    // Unknown SQL types are presented as wide variable text.
    default: return adVarWChar;
  }
}

// --- Errors ----------------------------------------------------------------------------------

HRESULT ReportDbError(const CLSID& clsid, const odbc::Error& error) {
  // Formats as "[state] text". For example, "08003" with its message becomes "[08003] The
  // connection is not open."
  std::u16string text = u"[" + std::u16string(error.sqlstate.begin(), error.sqlstate.end()) + u"] " + error.text;
  return ReportComError(clsid, text, E_FAIL);
}

HRESULT ReportAdoError(const CLSID& clsid, AdoFault fault) {
  // Each fault has a fixed message and code. ReadOnly and NotSupported share the same code.
  switch (fault) {
    case AdoFault::Closed:
      return ReportComError(clsid, u"The operation is not allowed while the object is closed.",
                            static_cast<HRESULT>(0x800A0E78));
    case AdoFault::Open:
      return ReportComError(clsid, u"The operation is not allowed while the object is open.",
                            static_cast<HRESULT>(0x800A0E79));
    case AdoFault::NoCurrentRow:
      return ReportComError(clsid, u"There is no current record: BOF or EOF is true.",
                            static_cast<HRESULT>(0x800A0BCD));
    case AdoFault::NotFound:
      return ReportComError(clsid, u"No item of the collection has the name or ordinal asked for.",
                            static_cast<HRESULT>(0x800A0CC1));
    case AdoFault::ReadOnly:
      return ReportComError(clsid, u"The recordset cannot be updated with its lock type or source.",
                            static_cast<HRESULT>(0x800A0CB3));
    case AdoFault::BadArgument:
      return ReportComError(clsid, u"An argument is of the wrong type or out of range.",
                            static_cast<HRESULT>(0x800A0BB9));
    case AdoFault::NoConnection:
      return ReportComError(clsid, u"The object has no open connection.", static_cast<HRESULT>(0x800A0E7D));
    case AdoFault::NotSupported:
      return ReportComError(clsid, u"The operation is not supported here.", static_cast<HRESULT>(0x800A0CB3));
  }
  // Only a value outside the enumeration reaches this line.
  return E_FAIL;
}

HRESULT SessionFrom(const VARIANT& connection, const CLSID& reporter, std::shared_ptr<Session>* out) {
  const VARIANT& v = DerefVariant(connection);
  // Connection and Command objects both answer the private interface. Their existing session is
  // shared, not reopened.
  if (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) {
    IUnknown* unknown = v.vt == VT_DISPATCH ? static_cast<IUnknown*>(v.pdispVal) : v.punkVal;
    ComPtr<IAdoSessionSource> source;
    if (unknown == nullptr || FAILED(unknown->QueryInterface(IID_IAdoSessionSource, source.ReceiveVoid())))
      return ReportAdoError(reporter, AdoFault::BadArgument);
    *out = source->AdoSession();
    // A session-source object without an open session counts as no connection.
    if (!*out || !(*out)->db.IsOpen()) return ReportAdoError(reporter, AdoFault::NoConnection);
    return S_OK;
  }
  // Anything other than an object or a string, such as an empty argument, is reported as no
  // connection.
  if (v.vt != VT_BSTR) return ReportAdoError(reporter, AdoFault::NoConnection);
  std::u16string odbcText, error;
  // No user or password is added here; only what the string itself holds is passed on.
  if (!ToOdbcConnectionString(velk::BstrView(v.bstrVal), u"", u"", InstalledDrivers(),
                              &odbcText, &error))
    return ReportComError(reporter, error, static_cast<HRESULT>(0x800A0BB9));
  // A session opened from a string belongs to the caller alone and lives as long as the caller
  // holds it.
  auto session = std::make_shared<Session>();
  odbc::Error dbError;
  bool ok = session->db.Open(odbcText, &dbError);
  // The converted connection string is blanked whether the open succeeded or not, so its text
  // (which can hold credentials) does not stay in the freed buffer.
  std::fill(odbcText.begin(), odbcText.end(), u'\0');
  if (!ok) return ReportDbError(reporter, dbError);
  *out = std::move(session);
  return S_OK;
}

const DriverLookup& InstalledDrivers() {
  // Built once on the first call and shared afterwards.
  static const DriverLookup lookup{
      [](std::u16string_view name, std::u16string* spelled) {
        // The driver-manager kinds are cast directly, so the two enumerations must keep the same
        // values.
        return static_cast<DriverKind>(odbc::InstalledDriverKind(name, spelled));
      },
      [](std::u16string_view name) { return static_cast<DriverKind>(odbc::DataSourceDriverKind(name)); }};
  return lookup;
}

}  // namespace velk::ado
