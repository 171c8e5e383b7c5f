/*
 * Exposes ADO Recordset, Fields and Field objects over one shared Cursor, which holds the
 * statement, its columns, the current row's cells and the pending changes. A Recordset opens the
 * cursor from a table name or a query, moves it, and turns AddNew or edited fields into an INSERT
 * or UPDATE with markers on a fresh statement. Fields and each Field hold the same cursor
 * (shared_ptr) plus a column index. A Field's reads look first at the column's pending change and
 * only then at the fetched cell, so values given since AddNew or an edit are what scripts see.
 * Long values move piece by piece through GetChunk and AppendChunk, with per-column offsets kept
 * in the cell or the pending entry.
 */
#include <algorithm>
#include <cstring>

#include "ado/ado_objects.h"
#include "platform/com/enum_variant.h"
#include "platform/com/error_report.h"
#include "platform/com/out_param.h"
#include "platform/win32/ascii_text.h"

namespace velk::ado {

namespace {

// Only ASCII letters, digits and underscore count, so any other character ends a plain name in
// TableOfQuery and makes IsTableName false.
bool IsIdentifierChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// A source that is only a (possibly schema-qualified) table name.
bool IsTableName(std::u16string_view s) {
  // Only the first character is checked for a digit; dots may stand anywhere, so "dbo.orders"
  // passes while "1t" and "my table" do not.
  if (s.empty() || (s[0] >= u'0' && s[0] <= u'9')) return false;
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return IsIdentifierChar(c) || c == u'.'; });
}

// The table after the first FROM of a query, for AddNew when the driver does
// not name the columns' table: a plain or double-quoted name, else none.
std::u16string TableOfQuery(std::u16string_view q) {
  // Every position is tried in turn, and the first standalone "from" in any letter case is taken,
  // whatever text surrounds it.
  for (std::size_t i = 0; i + 4 <= q.size(); ++i) {
    if (!velk::EqualsNoCase(q.substr(i, 4), u"from")) continue;
    // The word must stand alone: the "from" inside "fromage" or "xfrom" is skipped and the scan
    // goes on.
    if ((i > 0 && IsIdentifierChar(q[i - 1])) || (i + 4 < q.size() && IsIdentifierChar(q[i + 4]))) continue;
    std::size_t j = i + 4;
    while (j < q.size() && (q[j] == u' ' || q[j] == u'\t' || q[j] == u'\r' || q[j] == u'\n')) ++j;
    // Name is built only from what follows FROM after spaces, tabs and line breaks.
    std::u16string name;
    // A quoted name runs to the closing quote, with a doubled quote kept as one: "a""b" gives a"b;
    // a quote never closed gives an empty name.
    if (j < q.size() && q[j] == u'"') {
      for (++j; j < q.size(); ++j) {
        if (q[j] == u'"') {
          if (j + 1 < q.size() && q[j + 1] == u'"') {
            name.push_back(u'"');
            ++j;
            continue;
          }
          return name;
        }
        name.push_back(q[j]);
      }
      return std::u16string();
    }
    while (j < q.size() && IsIdentifierChar(q[j])) name.push_back(q[j++]);
    return name;
  }
  // No standalone FROM at all: no table, so the recordset cannot add or update rows.
  return std::u16string();
}

// Each dot-separated part is quoted on its own by the connection's rules, so "s.t" becomes "s"."t"
// with the default double quote.
std::u16string QuoteQualified(const Session& s, std::u16string_view name) {
  std::u16string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find(u'.', start);
    if (!out.empty()) out.push_back(u'.');
    // When no dot is left, npos as the length takes the rest of the name.
    out += s.db.QuoteIdentifier(name.substr(start, dot == std::u16string_view::npos ? dot : dot - start));
    if (dot == std::u16string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

// The caller gets the recordset's IDispatch with one reference added for it; on failure *out is
// left untouched.
HRESULT NewRecordset(std::shared_ptr<Cursor> cursor, IDispatch** out) {
  ComPtr<ComObject<CAdoRecordset>> rs;
  HRESULT hr = NewObject<CAdoRecordset>(&rs);
  if (FAILED(hr)) return hr;
  rs->Attach(std::move(cursor));
  *out = rs->DispatchPointer();
  (*out)->AddRef();
  return S_OK;
}

HRESULT ExecuteToRecordset(std::shared_ptr<Cursor> cursor, const CLSID& reporter, VARIANT* recordsAffected,
                           IDispatch** out) {
  odbc::Error error;
  // A failed execution is reported under the reporter's CLSID, and no recordset is made.
  if (!cursor->Execute(&error)) return ReportDbError(reporter, error);
  // VT_ERROR is how an omitted optional argument arrives; then nothing is written.
  if (recordsAffected != nullptr && (recordsAffected->vt & VT_TYPEMASK) != VT_ERROR) {
    // A by-reference VARIANT is written through to the caller's variant.
    VARIANT* target = recordsAffected->vt == (VT_BYREF | VT_VARIANT) ? recordsAffected->pvarVal : recordsAffected;
    if (target != nullptr) {
      VariantClear(target);
      target->vt = VT_I4;
      // A cursor with a result set reports -1; otherwise the statement's row count, or -1 when
      // there is no statement.
      target->lVal = cursor->open ? -1 : static_cast<LONG>(cursor->stmt ? cursor->stmt->RowCount() : -1);
    }
  }
  // A statement without a result set still yields a recordset, but one already closed.
  if (!cursor->open) cursor->Close();
  cursor->session->Track(cursor);
  return NewRecordset(std::move(cursor), out);
}

// --- Recordset -------------------------------------------------------------------------------

const DispatchTable& CAdoRecordset::DispatchMembers() {
  // Open reads a negative cursor type, lock type or options as forward-only, read-only and unknown
  // command type, so the -1 defaults ask for those.
  static const DispatchTable table{
      PropGet<&CAdoRecordset::get_Fields>(u"Fields", DISPID_VALUE),
      PropGet<&CAdoRecordset::get_EOF>(u"EOF", 1),
      PropGet<&CAdoRecordset::get_BOF>(u"BOF", 2),
      PropGet<&CAdoRecordset::get_State>(u"State", 3),
      PropGet<&CAdoRecordset::get_RecordCount>(u"RecordCount", 4),
      Method<&CAdoRecordset::Open>(u"Open", 5).Optional(5).Defaults({-1, -1, -1}),
      Method<&CAdoRecordset::Close>(u"Close", 6),
      Method<&CAdoRecordset::MoveNext>(u"MoveNext", 7),
      Method<&CAdoRecordset::MoveFirst>(u"MoveFirst", 8),
      Method<&CAdoRecordset::MoveLast>(u"MoveLast", 9),
      Method<&CAdoRecordset::MovePrevious>(u"MovePrevious", 10),
      Method<&CAdoRecordset::AddNew>(u"AddNew", 11),
      Method<&CAdoRecordset::Update>(u"Update", 12),
      Method<&CAdoRecordset::CancelUpdate>(u"CancelUpdate", 13),
  };
  return table;
}

CAdoRecordset::~CAdoRecordset() = default;

// Checks only that a cursor is held, not that it is open; each call makes a new Fields object
// sharing the cursor.
HRESULT CAdoRecordset::get_Fields(IDispatch** fields) {
  if (fields == nullptr) return E_POINTER;
  *fields = nullptr;
  if (!cursor_) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  ComPtr<ComObject<CAdoFields>> f;
  HRESULT hr = NewObject<CAdoFields>(&f);
  if (FAILED(hr)) return hr;
  f->Attach(cursor_);
  *fields = f->DispatchPointer();
  (*fields)->AddRef();
  return S_OK;
}

HRESULT CAdoRecordset::get_EOF(VARIANT_BOOL* eof) {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  return StoreValue<VARIANT_BOOL>(cursor_->eof ? VARIANT_TRUE : VARIANT_FALSE, eof);
}

HRESULT CAdoRecordset::get_BOF(VARIANT_BOOL* bof) {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  return StoreValue<VARIANT_BOOL>(cursor_->bof ? VARIANT_TRUE : VARIANT_FALSE, bof);
}

// Never fails: a recordset without an open cursor reports closed.
HRESULT CAdoRecordset::get_State(LONG* state) { return StoreValue<LONG>(IsOpen() ? adStateOpen : adStateClosed, state); }

HRESULT CAdoRecordset::get_RecordCount(LONG* count) {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  // Only buffered cursors hold their rows, so only they know a count; forward-only ones answer -1.
  return StoreValue<LONG>(cursor_->buffered ? static_cast<LONG>(cursor_->rows.size()) : -1, count);
}

HRESULT CAdoRecordset::Open(const VARIANT& source, const VARIANT& activeConnection, LONG cursorType, LONG lockType,
                            LONG options) {
  // Opening an open recordset is refused; Close comes first.
  if (IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Open);
  const VARIANT& src = DerefVariant(source);
  // Only a string source is taken; anything else is a bad argument.
  if (src.vt != VT_BSTR) return ReportAdoError(CLSID_AdoRecordset, AdoFault::BadArgument);
  std::shared_ptr<Session> session;
  HRESULT hr = SessionFrom(activeConnection, CLSID_AdoRecordset, &session);
  if (FAILED(hr)) return hr;
  auto cursor = std::make_shared<Cursor>();
  cursor->session = session;
  cursor->cursorType = cursorType < 0 ? adOpenForwardOnly : cursorType;
  cursor->lockType = lockType < 0 ? adLockReadOnly : lockType;
  // Every cursor type but forward-only buffers its rows, which MoveLast, MovePrevious and
  // RecordCount need.
  cursor->buffered = cursor->cursorType != adOpenForwardOnly;
  std::u16string text(velk::BstrView(src.bstrVal));
  // The command type is the low byte of options: options 0x0102 gives 0x02.
  const LONG commandType = options < 0 ? adCmdUnknown : (options & 0xFF);
  // A table is read with SELECT *, and its name is kept so AddNew and Update can write back;
  // "orders" becomes SELECT * FROM "orders".
  if (commandType == adCmdTable || (commandType == adCmdUnknown && IsTableName(text))) {
    // An explicit table command with text that is not a plain name is refused rather than run as a
    // query.
    if (!IsTableName(text)) return ReportAdoError(CLSID_AdoRecordset, AdoFault::BadArgument);
    cursor->table = text;
    text = u"SELECT * FROM " + QuoteQualified(*session, text);
  } else {
    cursor->table = TableOfQuery(text);
  }
  cursor->text = std::move(text);
  odbc::Error error;
  // The cursor is kept and tracked by the session only after it executed.
  if (!cursor->Execute(&error)) return ReportDbError(CLSID_AdoRecordset, error);
  session->Track(cursor);
  cursor_ = std::move(cursor);
  return S_OK;
}

HRESULT CAdoRecordset::Close() {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  // Field and Fields objects may still hold the cursor; they check its open flag before reading.
  cursor_->Close();
  cursor_.reset();
  return S_OK;
}

HRESULT CAdoRecordset::MoveNext() {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  // At EOF there is no next row, so the move is refused instead of fetching.
  if (cursor_->eof) return ReportAdoError(CLSID_AdoRecordset, AdoFault::NoCurrentRow);
  odbc::Error error;
  return cursor_->Next(&error) ? S_OK : ReportDbError(CLSID_AdoRecordset, error);
}

HRESULT CAdoRecordset::MoveFirst() {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  odbc::Error error;
  return cursor_->First(&error) ? S_OK : ReportDbError(CLSID_AdoRecordset, error);
}

HRESULT CAdoRecordset::MoveLast() {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  // Backward and last moves need buffered rows; a forward-only cursor refuses them.
  if (!cursor_->buffered) return ReportAdoError(CLSID_AdoRecordset, AdoFault::NotSupported);
  cursor_->Last();
  return S_OK;
}

HRESULT CAdoRecordset::MovePrevious() {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  if (!cursor_->buffered) return ReportAdoError(CLSID_AdoRecordset, AdoFault::NotSupported);
  if (cursor_->bof) return ReportAdoError(CLSID_AdoRecordset, AdoFault::NoCurrentRow);
  cursor_->Previous();
  return S_OK;
}

HRESULT CAdoRecordset::AddNew() {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  // Writing needs a lock type other than read-only and a known table, taken at Open from the table
  // name or the query.
  if (cursor_->lockType == adLockReadOnly || cursor_->table.empty())
    return ReportAdoError(CLSID_AdoRecordset, AdoFault::ReadOnly);
  // A row added past the end keeps the place for the next one.
  const bool parked = cursor_->parkedAtEnd;
  // Earlier unsaved changes are dropped; only the end-of-rows place survives the clearing.
  cursor_->ClearChanges();
  cursor_->parkedAtEnd = parked;
  cursor_->adding = true;
  cursor_->rowIsNew = true;
  // One unset pending entry per column; put_Value and AppendChunk fill them.
  cursor_->pending.assign(cursor_->columns.size(), Pending{});
  return S_OK;
}

HRESULT CAdoRecordset::Update() {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  // Without AddNew or an edited field there is nothing to write, and Update succeeds without a
  // statement.
  if (!cursor_->adding && !cursor_->editing) return S_OK;  // nothing changed
  Session& s = *cursor_->session;
  // The changed values, each bound to a marker.
  std::vector<std::u16string> names;
  std::vector<odbc::Param> params;
  // Set columns go in column order, so names and params stay paired: the nth name takes the nth
  // marker.
  for (std::size_t i = 0; i < cursor_->columns.size(); ++i) {
    Pending& p = cursor_->pending[i];
    if (!p.set) continue;
    const odbc::Column& c = cursor_->columns[i];
    names.push_back(s.db.QuoteIdentifier(c.name));
    odbc::Param param;
    param.sqlType = c.sqlType;
    // Long columns get no size, so the driver sizes them from the value or the stream.
    param.size = c.isLong ? 0 : c.size;
    if (p.spool && odbc::KindOf(c.sqlType) == odbc::Kind::Binary) {
      std::shared_ptr<Spool> spool = p.spool;
      spool->Rewind();
      param.source = [spool](void* buffer, std::size_t n) { return spool->Read(buffer, n); };
      param.streamLength = spool->size();
    } else if (p.spool) {
      // A text spool holds UTF-16 bytes; its byte count halved is the character count, so an odd
      // trailing byte is dropped.
      std::u16string text(static_cast<std::size_t>(p.spool->size() / 2), u'\0');
      if (!p.spool->ReadAll(text.data(), text.size() * 2))
        return ReportAdoError(CLSID_AdoRecordset, AdoFault::BadArgument);
      param.value = std::move(text);
    } else {
      // Bound where it is: pending stays as it is until the statement is done.
      param.view = &p.value;
    }
    params.push_back(std::move(param));
  }
  // An add or edit that set no column has nothing to write and is refused.
  if (params.empty()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::BadArgument);
  // A binary written in pieces is stored as it was sent: it stays readable
  // from its spool instead of being read back whole with the new row.
  auto streamed = [&](std::size_t col) {
    const Pending& p = cursor_->pending[col];
    return p.set && p.spool && odbc::KindOf(cursor_->columns[col].sqlType) == odbc::Kind::Binary;
  };
  // What the new row is read back with: the table's columns as SELECT *
  // gives them, less those streamed ("*" when none is; empty when nothing
  // is left).
  auto readBack = [&]() -> std::u16string {
    bool any = false;
    for (std::size_t i = 0; i < cursor_->columns.size(); ++i) any = any || streamed(i);
    odbc::Error ignored;
    // The shape query is made only when some column is streamed; otherwise, or when it fails, "*"
    // is used. Example: table (id, name, photo) with photo streamed gives "id", "name".
    std::unique_ptr<odbc::Statement> shape = any ? s.db.NewStatement(&ignored) : nullptr;
    const std::u16string none = u"SELECT * FROM " + QuoteQualified(s, cursor_->table) + u" WHERE 1 = 0";
    if (!shape || !shape->Execute(none, {}, &ignored)) return u"*";
    std::u16string list;
    for (const odbc::Column& c : shape->Columns()) {
      const int col = cursor_->ColumnIndex(c.name);
      // Table columns the recordset lacks stay in the list; only streamed ones are left out.
      if (col >= 0 && streamed(static_cast<std::size_t>(col))) continue;
      list += (list.empty() ? u"" : u", ") + s.db.QuoteIdentifier(c.name);
    }
    return list;
  };
  std::u16string text;
  std::u16string newRow;
  // Two set columns a and b give INSERT INTO "t" ("a", "b") VALUES (?, ?).
  if (cursor_->adding) {
    std::u16string list, markers;
    for (const std::u16string& n : names) {
      list += (list.empty() ? u"" : u", ") + n;
      markers += markers.empty() ? u"?" : u", ?";
    }
    text = u"INSERT INTO " + QuoteQualified(s, cursor_->table) + u" (" + list + u") VALUES (" + markers + u")";
    // The new row is read back as the database stored it (its key, its
    // defaults): PostgreSQL's with RETURNING, SQLite's after the insert.
    if (s.db.dbms() == odbc::Dbms::PostgreSQL || s.db.dbms() == odbc::Dbms::SQLite) newRow = readBack();
    // With every column streamed, the list is empty and no RETURNING clause is added.
    if (s.db.dbms() == odbc::Dbms::PostgreSQL && !newRow.empty()) text += u" RETURNING " + newRow;
  } else {
    // A fetched row is found again by its table's primary key, with the
    // key's values as the row had them.
    const std::vector<std::u16string> key = s.db.PrimaryKey(cursor_->table);
    if (key.empty()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::NotSupported);
    std::u16string sets, where;
    for (const std::u16string& n : names) sets += (sets.empty() ? u"" : u", ") + n + u" = ?";
    odbc::Error error;
    for (const std::u16string& k : key) {
      const int col = cursor_->ColumnIndex(k);
      // A key column missing from the recordset, or one that cannot be loaded, leaves the row
      // unfindable, so the update is refused.
      if (col < 0 || !cursor_->LoadCell(col, &error)) return ReportAdoError(CLSID_AdoRecordset, AdoFault::NotSupported);
      where += (where.empty() ? u"" : u" AND ") + s.db.QuoteIdentifier(k) + u" = ?";
      odbc::Param param;
      param.sqlType = cursor_->columns[static_cast<std::size_t>(col)].sqlType;
      // The key is bound from the fetched cell in place, so the row is found by its values as
      // fetched.
      param.view = &cursor_->current[static_cast<std::size_t>(col)].get();
      params.push_back(std::move(param));
    }
    text = u"UPDATE " + QuoteQualified(s, cursor_->table) + u" SET " + sets + u" WHERE " + where;
  }
  odbc::Error error;
  // The statement lives to the end of Update, which keeps bound views valid and, for PostgreSQL,
  // its RETURNING row readable.
  std::unique_ptr<odbc::Statement> stmt = s.db.NewStatement(&error);
  if (!stmt || !stmt->Execute(text, params, &error)) return ReportDbError(CLSID_AdoRecordset, error);
  const bool added = cursor_->adding;
  cursor_->adding = cursor_->editing = false;
  cursor_->written = true;
  // Pending stays as the row's values; resetting each chunk offset makes GetChunk read them from
  // the start again.
  for (Pending& p : cursor_->pending) p.chunkOffset = 0;
  if (added) {
    // The new row stays current, with the values the database gave it
    // (SQLite: the row of last_insert_rowid; PostgreSQL: RETURNING).
    std::unique_ptr<odbc::Statement> reread;
    odbc::Statement* row = nullptr;
    odbc::Error ignored;
    // PostgreSQL's INSERT statement carries the new row itself through RETURNING.
    if (s.db.dbms() == odbc::Dbms::PostgreSQL) {
      if (!newRow.empty()) row = stmt.get();
    } else if (s.db.dbms() == odbc::Dbms::SQLite && !newRow.empty()) {
      reread = s.db.NewStatement(&ignored);
      if (reread && reread->Execute(u"SELECT " + newRow + u" FROM " + QuoteQualified(s, cursor_->table) +
                                        u" WHERE rowid = last_insert_rowid()",
                                    {}, &ignored))
        row = reread.get();
    }
    // Returned columns are matched by name; a column the recordset lacks is still read before
    // being skipped, and a failed read stops the copying.
    if (row != nullptr && !row->Columns().empty() && row->Next(&ignored) == odbc::Statement::Fetch::Row) {
      for (std::size_t j = 0; j < row->Columns().size(); ++j) {
        const int col = cursor_->ColumnIndex(row->Columns()[j].name);
        if (col >= 0 && streamed(static_cast<std::size_t>(col))) continue;
        odbc::Value value;
        if (!row->Read(static_cast<int>(j), &value, &ignored)) break;
        if (col < 0) continue;
        Pending& p = cursor_->pending[static_cast<std::size_t>(col)];
        p.set = true;
        p.value = std::move(value);
        // The stored value replaces any appended text, since only binary spools count as streamed.
        p.spool.reset();
      }
    }
    // Starting the add at EOF is remembered, and the new row becomes current, so neither BOF nor
    // EOF holds.
    cursor_->parkedAtEnd = cursor_->parkedAtEnd || cursor_->eof;
    cursor_->bof = cursor_->eof = false;
  }
  return S_OK;
}

HRESULT CAdoRecordset::CancelUpdate() {
  if (!IsOpen()) return ReportAdoError(CLSID_AdoRecordset, AdoFault::Closed);
  // Allowed with nothing pending; it only drops changes.
  cursor_->ClearChanges();
  return S_OK;
}

// --- Fields ----------------------------------------------------------------------------------

const DispatchTable& CAdoFields::DispatchMembers() {
  static const DispatchTable table{
      PropGet<&CAdoFields::get_Item>(u"Item", DISPID_VALUE),
      PropGet<&CAdoFields::get_Count>(u"Count", 1),
      PropGet<&CAdoFields::get__NewEnum>(u"_NewEnum", DISPID_NEWENUM),
  };
  return table;
}

HRESULT CAdoFields::get_Count(LONG* count) {
  // The column count; no open check.
  return StoreValue<LONG>(static_cast<LONG>(cursor_->columns.size()), count);
}

HRESULT CAdoFields::get_Item(const VARIANT& index, IDispatch** field) {
  if (field == nullptr) return E_POINTER;
  *field = nullptr;
  const VARIANT& v = DerefVariant(index);
  int column = -1;
  // A string selects by column name; anything else is converted to a 0-based number, so 1.0 gives
  // column 1.
  if (v.vt == VT_BSTR) {
    column = cursor_->ColumnIndex(velk::BstrView(v.bstrVal));
  } else {
    Variant n;
    if (SUCCEEDED(VariantChangeType(n.AsInput(), &v, 0, VT_I4))) column = n->lVal;
  }
  // Unknown names and out-of-range numbers are reported under the recordset's CLSID.
  if (column < 0 || column >= static_cast<int>(cursor_->columns.size()))
    return ReportAdoError(CLSID_AdoRecordset, AdoFault::NotFound);
  ComPtr<ComObject<CAdoField>> f;
  HRESULT hr = NewObject<CAdoField>(&f);
  if (FAILED(hr)) return hr;
  f->Attach(cursor_, column);
  *field = f->DispatchPointer();
  (*field)->AddRef();
  return S_OK;
}

HRESULT CAdoFields::get__NewEnum(IUnknown** items) {
  if (items == nullptr) return E_POINTER;
  *items = nullptr;
  // A snapshot: one Field per column made now; any failure aborts the whole enumerator.
  auto list = std::make_shared<std::vector<Variant>>();
  for (std::size_t i = 0; i < cursor_->columns.size(); ++i) {
    ComPtr<IDispatch> f;
    HRESULT hr = get_Item(Variant(static_cast<std::int32_t>(i)).get(), f.Receive());
    if (FAILED(hr)) return hr;
    list->emplace_back(f.get());
  }
  ComPtr<ComObject<EnumVariant>> e;
  HRESULT hr = NewObject<EnumVariant>(&e, EnumVariant::Items(std::move(list)));
  if (FAILED(hr)) return hr;
  // Handed out as IUnknown with its own reference.
  return e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(items));
}

// --- Field -----------------------------------------------------------------------------------

const DispatchTable& CAdoField::DispatchMembers() {
  static const DispatchTable table{
      PropGet<&CAdoField::get_Value>(u"Value", DISPID_VALUE),
      PropPut<&CAdoField::put_Value>(u"Value", DISPID_VALUE),
      PropGet<&CAdoField::get_ActualSize>(u"ActualSize", 1),
      PropGet<&CAdoField::get_Attributes>(u"Attributes", 2),
      PropGet<&CAdoField::get_DefinedSize>(u"DefinedSize", 3),
      PropGet<&CAdoField::get_Name>(u"Name", 4),
      PropGet<&CAdoField::get_Type>(u"Type", 5),
      PropGet<&CAdoField::get_Precision>(u"Precision", 6),
      PropGet<&CAdoField::get_NumericScale>(u"NumericScale", 7),
      Method<&CAdoField::AppendChunk>(u"AppendChunk", 8),
      Method<&CAdoField::GetChunk>(u"GetChunk", 9),
  };
  return table;
}

HRESULT CAdoField::CheckReadable() {
  if (!cursor_->open) return ReportAdoError(CLSID_AdoField, AdoFault::Closed);
  // A new row with pending values is readable even though no fetched row is current, both before
  // and after Update.
  if (cursor_->rowIsNew && !cursor_->pending.empty()) return S_OK;
  if (!cursor_->HasRow()) return ReportAdoError(CLSID_AdoField, AdoFault::NoCurrentRow);
  return S_OK;
}

HRESULT CAdoField::get_ActualSize(LONG* size) {
  if (size == nullptr) return E_POINTER;
  HRESULT hr = CheckReadable();
  if (FAILED(hr)) return hr;
  // Texts and binaries measure their own length, NULL is 0, and other types report the column's
  // defined size.
  auto measure = [&](const odbc::Value& v) -> LONG {
    if (auto* b = std::get_if<odbc::Bytes>(&v)) return static_cast<LONG>(b->size());
    if (auto* s = std::get_if<std::u16string>(&v)) return static_cast<LONG>(s->size());
    if (std::holds_alternative<odbc::Null>(v)) return 0;
    return static_cast<LONG>(column().size);
  };
  if (const Pending* pending = cursor_->PendingOf(column_)) {
    const Pending& p = *pending;
    *size = p.spool ? static_cast<LONG>(p.spool->textual ? p.spool->size() / 2 : p.spool->size()) : measure(p.value);
    return S_OK;
  }
  Cell& cell = cursor_->current[static_cast<std::size_t>(column_)];
  // Once GetChunk has taken a piece, the driver has consumed part of the value, so the length
  // saved before it is used; -2 marks NULL.
  if (!cell.loaded && cell.chunkOffset > 0 && cell.size != -1) {
    // Being read by GetChunk: the length measured before its first piece.
    *size = cell.size == -2 ? 0 : static_cast<LONG>(kind() == odbc::Kind::Text ? cell.size / 2 : cell.size);
    return S_OK;
  }
  // An untouched long cell is measured by the driver without reading it; text lengths come in
  // UTF-16 bytes and are halved: 20 bytes give 10.
  if (!cell.loaded && cell.chunkOffset == 0) {
    odbc::Error error;
    const long long n = cursor_->stmt->Length(column_, &error);
    if (n >= 0 || n == -2) cell.size = n;
    if (n >= 0) {
      *size = static_cast<LONG>(kind() == odbc::Kind::Text ? n / 2 : n);
      return S_OK;
    }
    if (n == -2) {
      *size = 0;
      return S_OK;
    }
  }
  // An unknown length (-1) falls back to loading the whole value.
  odbc::Error error;
  if (!cursor_->LoadCell(column_, &error)) return ReportDbError(CLSID_AdoField, error);
  *size = measure(cell.get());
  return S_OK;
}

HRESULT CAdoField::get_Attributes(LONG* attributes) {
  // adFldMayBeNull | adFldIsNullable when nullable, adFldLong for long values.
  const odbc::Column& c = column();
  return StoreValue<LONG>((c.nullable ? 0x60 : 0) | (c.isLong ? 0x80 : 0), attributes);
}

HRESULT CAdoField::get_DefinedSize(LONG* size) {
  const std::uint64_t n = column().size;
  // Sizes above LONG's range, as for unbounded columns, are clamped to its maximum.
  return StoreValue<LONG>(n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(n), size);
}

HRESULT CAdoField::get_Name(BSTR* name) { return CopyText(column().name, name); }
HRESULT CAdoField::get_Type(LONG* type) { return StoreValue(AdoTypeOfSql(column().sqlType), type); }
HRESULT CAdoField::get_Precision(BYTE* precision) {
  // Precision fits a byte: sizes above 255 report 255, and negative digits report scale 0.
  return StoreValue<BYTE>(static_cast<BYTE>(std::min<std::uint64_t>(column().size, 255)), precision);
}
HRESULT CAdoField::get_NumericScale(BYTE* scale) {
  return StoreValue<BYTE>(static_cast<BYTE>(std::max<short>(column().digits, 0)), scale);
}

HRESULT CAdoField::get_Value(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  HRESULT hr = CheckReadable();
  if (FAILED(hr)) return hr;
  // A pending change wins over the fetched cell.
  if (const Pending* pending = cursor_->PendingOf(column_)) {
    const Pending& p = *pending;
    if (p.spool) {
      // Read straight into the text or array handed out.
      const std::size_t n = static_cast<std::size_t>(p.spool->size());
      if (p.spool->textual) {
        Bstr text;
        text.Reset(SysAllocStringLen(nullptr, static_cast<UINT>(n / 2)));
        // Only n/2*2 bytes are read, so a trailing odd byte is dropped; any failure here is
        // reported as out of memory.
        if (text.is_null() || !p.spool->ReadAll(text.get(), n / 2 * 2)) return E_OUTOFMEMORY;
        value->bstrVal = text.Release();
        value->vt = VT_BSTR;
        return S_OK;
      }
      SafeArray array = SafeArray::CreateVector(VT_UI1, 0, static_cast<ULONG>(n));
      if (!array) return E_OUTOFMEMORY;
      void* into = nullptr;
      SafeArrayAccessData(array.get(), &into);
      // An empty spool gives an empty array without reading.
      const bool read = n == 0 || p.spool->ReadAll(into, n);
      SafeArrayUnaccessData(array.get());
      if (!read) return E_OUTOFMEMORY;
      value->parray = array.Release();
      value->vt = VT_ARRAY | VT_UI1;
      return S_OK;
    }
    return ToVariant(p.value, kind(), value);
  }
  odbc::Error error;
  // The cell is loaded whole; a long column already partly read by GetChunk goes through LoadCell
  // all the same.
  if (!cursor_->LoadCell(column_, &error)) return ReportDbError(CLSID_AdoField, error);
  return ToVariant(cursor_->current[static_cast<std::size_t>(column_)].get(), kind(), value);
}

HRESULT CAdoField::put_Value(const VARIANT& value) {
  if (!cursor_->open) return ReportAdoError(CLSID_AdoField, AdoFault::Closed);
  // BeginChange must succeed first; a read-only cursor refuses the write.
  if (!cursor_->BeginChange()) return ReportAdoError(CLSID_AdoField, AdoFault::ReadOnly);
  Pending& p = cursor_->pending[static_cast<std::size_t>(column_)];
  odbc::Value v;
  // The value is converted by the column's kind; a failed conversion leaves the pending entry as
  // it was.
  HRESULT hr = FromVariant(value, kind(), &v);
  if (FAILED(hr)) return ReportAdoError(CLSID_AdoField, AdoFault::BadArgument);
  p.value = std::move(v);
  // A plain value replaces any chunks appended earlier.
  p.spool.reset();
  p.set = true;
  return S_OK;
}

HRESULT CAdoField::AppendChunk(const VARIANT& data) {
  if (!cursor_->open) return ReportAdoError(CLSID_AdoField, AdoFault::Closed);
  if (!cursor_->BeginChange()) return ReportAdoError(CLSID_AdoField, AdoFault::ReadOnly);
  const odbc::Kind k = kind();
  if (k != odbc::Kind::Binary && k != odbc::Kind::Text) return ReportAdoError(CLSID_AdoField, AdoFault::NotSupported);
  Pending& p = cursor_->pending[static_cast<std::size_t>(column_)];
  // The first chunk starts a spool and marks the column set; later chunks append. A put_Value in
  // between drops the spool, and the next chunk starts afresh.
  if (!p.spool) {
    p.spool = std::make_shared<Spool>();
    p.spool->textual = k == odbc::Kind::Text;
    p.value = odbc::Null{};
    p.set = true;
  }
  const VARIANT& v = DerefVariant(data);
  if (k == odbc::Kind::Binary) {
    // Only a byte array is binary data: nothing else is taken for one.
    if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr || SafeArrayGetDim(v.parray) != 1)
      return ReportAdoError(CLSID_AdoField, AdoFault::BadArgument);
    SafeArrayData<BYTE> bytes(v.parray);
    if (!bytes.ok()) return ReportAdoError(CLSID_AdoField, AdoFault::BadArgument);
    if (!p.spool->Append(bytes.data(), bytes.size())) return E_OUTOFMEMORY;
    return S_OK;
  }
  // For text any variant that converts to a string is taken, appended as its UTF-16 bytes.
  Variant text;
  if (FAILED(VariantChangeType(text.AsInput(), &v, 0, VT_BSTR)))
    return ReportAdoError(CLSID_AdoField, AdoFault::BadArgument);
  if (!p.spool->Append(text->bstrVal, SysStringByteLen(text->bstrVal))) return E_OUTOFMEMORY;
  return S_OK;
}

// length counts characters for text and bytes for binary. For a 5-character text, GetChunk(3)
// gives 3 characters, the next gives 2, and the next gives Null.
HRESULT CAdoField::GetChunk(LONG length, VARIANT* data) {
  if (data == nullptr) return E_POINTER;
  VariantInit(data);
  if (length < 0) return ReportAdoError(CLSID_AdoField, AdoFault::BadArgument);
  HRESULT hr = CheckReadable();
  if (FAILED(hr)) return hr;
  const odbc::Kind k = kind();
  if (k != odbc::Kind::Binary && k != odbc::Kind::Text) return ReportAdoError(CLSID_AdoField, AdoFault::NotSupported);
  const bool text = k == odbc::Kind::Text;
  const std::size_t unit = text ? 2 : 1;
  const std::size_t want = static_cast<std::size_t>(length) * unit;
  // The piece goes straight into the array (or text) handed out.
  SafeArray array;
  Bstr chars;
  unsigned char* into = nullptr;
  if (text) {
    chars.Reset(SysAllocStringLen(nullptr, static_cast<UINT>(length)));
    if (chars.is_null()) return E_OUTOFMEMORY;
    into = reinterpret_cast<unsigned char*>(chars.get());
  } else {
    array = SafeArray::CreateVector(VT_UI1, 0, static_cast<ULONG>(length));
    if (!array) return E_OUTOFMEMORY;
    void* p = nullptr;
    SafeArrayAccessData(array.get(), &p);
    into = static_cast<unsigned char*>(p);
  }
  long long got = 0;
  bool isNull = false;
  auto fromValue = [&](const odbc::Value& v, long long* offset) {
    const unsigned char* src = nullptr;
    std::size_t size = 0;
    if (auto* b = std::get_if<odbc::Bytes>(&v)) {
      src = b->data();
      size = b->size();
    } else if (auto* s = std::get_if<std::u16string>(&v)) {
      src = reinterpret_cast<const unsigned char*>(s->data());
      size = s->size() * 2;
    } else {
      isNull = true;
      return;
    }
    // An offset past the end clamps to the size, so nothing is copied and got stays 0.
    const std::size_t at = static_cast<std::size_t>(std::min<long long>(*offset, static_cast<long long>(size)));
    got = static_cast<long long>(std::min(want, size - at));
    if (got > 0) std::memcpy(into, src + at, static_cast<std::size_t>(got));
    *offset += got;
  };
  odbc::Error error;
  if (cursor_->PendingOf(column_) != nullptr) {
    Pending& p = cursor_->pending[static_cast<std::size_t>(column_)];
    if (p.spool) {
      // Each column's spool is read from its own chunk offset, so other reads of the spool do not
      // move it.
      p.spool->SeekTo(p.chunkOffset);
      std::size_t filled = 0;
      while (filled < want) {
        long long n = p.spool->Read(into + filled, want - filled);
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
      }
      got = static_cast<long long>(filled);
      p.chunkOffset += got;
    } else {
      fromValue(p.value, &p.chunkOffset);
    }
  } else {
    Cell& cell = cursor_->current[static_cast<std::size_t>(column_)];
    if (cell.loaded) {
      fromValue(cell.get(), &cell.chunkOffset);
    } else {
      // Measured before the first piece: NULL is told apart from an empty
      // value (GetChunk(0) included), and ActualSize can still answer.
      if (cell.chunkOffset == 0 && cell.size == -1) {
        odbc::Error ignored;
        const long long n = cursor_->stmt->Length(column_, &ignored);
        if (n >= 0 || n == -2) cell.size = n;
      }
      if (cell.size == -2) isNull = true;
      std::size_t filled = 0;
      while (!isNull && filled < want) {
        // Reading from where the last piece ended is a plain continuation in the driver;
        // cell.chunkOffset keeps that place between calls.
        long long n = cursor_->stmt->ReadPiece(column_, cell.chunkOffset, into + filled, want - filled, &error);
        if (n < 0) {
          // The array's data was accessed above and must be released before the error returns.
          if (!text) SafeArrayUnaccessData(array.get());
          return ReportDbError(CLSID_AdoField, error);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        cell.chunkOffset += n;
      }
      got = static_cast<long long>(filled);
    }
  }
  if (!text) SafeArrayUnaccessData(array.get());
  // NULL or an exhausted value gives Null; GetChunk(0) on a value not NULL gives an empty string
  // or array instead.
  if (isNull || (got == 0 && length > 0)) {
    data->vt = VT_NULL;
    return S_OK;
  }
  // A text piece that filled the whole buffer is handed out without copying.
  if (text && got == static_cast<long long>(want)) {
    data->bstrVal = chars.Release();  // filled whole: handed out as it is
    data->vt = VT_BSTR;
    return S_OK;
  }
  if (text) {
    // A short text piece is copied into a string of got/2 characters.
    HRESULT copied = CopyText(std::u16string_view(chars.get(), static_cast<std::size_t>(got / 2)), &data->bstrVal);
    if (FAILED(copied)) return copied;
    data->vt = VT_BSTR;
    return S_OK;
  }
  if (got < length) {
    // A short binary piece shrinks the array to the bytes read.
    SAFEARRAYBOUND bound{static_cast<ULONG>(got), 0};
    if (FAILED(SafeArrayRedim(array.get(), &bound))) return E_OUTOFMEMORY;
  }
  data->vt = VT_ARRAY | VT_UI1;
  data->parray = array.Release();
  return S_OK;
}

}  // namespace velk::ado
