// The scriptable ADO objects over ODBC.
//
// Connection ("ADODB.Connection") opens a session on a connection string
// (connection_string.h) and runs statements; Recordset ("ADODB.Recordset")
// reads the rows of a query (forward-only by default, every row read at Open
// for the other cursor types, which then know their RecordCount and move
// back) and writes new rows with AddNew / Update; Fields and Field give the
// columns of the current row; Command ("ADODB.Command") runs a statement
// with markers ('?') bound to its Parameters, so that pages never put outside
// values into SQL text.
//
// A Recordset keeps its session alive after its Connection object is gone;
// closing the Connection closes its recordsets' cursors. Field objects stay
// usable while their recordset's cursor lives.
//
// Apartment-threaded: each object belongs to the page thread that made it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ado/ado_internal.h"
#include "platform/com/dispatch.h"

namespace velk::ado {

// Reads a Parameter object's binding (the private side of ADOParameter).
inline constexpr IID IID_IAdoParameterData{0x2B7E44D0, 0x8F31, 0x4E5C, {0xA1, 0x6D, 0x50, 0x9C, 0x3E, 0x12, 0x77, 0x0B}};
struct IAdoParameterData : IUnknown {
  virtual HRESULT ToParam(odbc::Param* out) = 0;
  virtual const std::u16string& ParameterName() const = 0;
};

}  // namespace velk::ado

template <>
inline const IID& iid_of<velk::ado::IAdoParameterData>() {
  return velk::ado::IID_IAdoParameterData;
}

namespace velk::ado {

class CAdoConnection : public Dispatch<CAdoConnection, ADOConnection, IAdoSessionSource, IAdoReadOnlyQuery> {
 public:
  static const DispatchTable& DispatchMembers();
  ~CAdoConnection();

  HRESULT get_ConnectionString(BSTR* text) override;
  HRESULT put_ConnectionString(BSTR text) override;
  HRESULT get_State(LONG* state) override;
  HRESULT Open(const VARIANT& connectionString, const VARIANT& user, const VARIANT& password, LONG options) override;
  HRESULT Close() override;
  HRESULT Execute(BSTR commandText, VARIANT* recordsAffected, LONG options, IDispatch** recordset) override;
  HRESULT BeginTrans(LONG* level) override;
  HRESULT CommitTrans() override;
  HRESULT RollbackTrans() override;
  HRESULT get_CommandTimeout(LONG* seconds);
  HRESULT put_CommandTimeout(LONG seconds);
  HRESULT get_Provider(BSTR* name);

  std::shared_ptr<Session> AdoSession() override { return session_; }
  HRESULT FirstValueReadOnly(BSTR query, LONG timeLimitMs, VARIANT* value) override;

 private:
  std::u16string connectionString_;
  std::shared_ptr<Session> session_;
  LONG commandTimeout_ = 30;
};

class CAdoRecordset : public Dispatch<CAdoRecordset, ADORecordset> {
 public:
  static const DispatchTable& DispatchMembers();
  ~CAdoRecordset();
  void Attach(std::shared_ptr<Cursor> cursor) { cursor_ = std::move(cursor); }

  HRESULT get_Fields(IDispatch** fields) override;
  HRESULT get_EOF(VARIANT_BOOL* eof) override;
  HRESULT get_BOF(VARIANT_BOOL* bof) override;
  HRESULT get_State(LONG* state) override;
  HRESULT get_RecordCount(LONG* count) override;
  HRESULT Open(const VARIANT& source, const VARIANT& activeConnection, LONG cursorType, LONG lockType,
               LONG options) override;
  HRESULT Close() override;
  HRESULT MoveNext() override;
  HRESULT MoveFirst() override;
  HRESULT MoveLast() override;
  HRESULT MovePrevious() override;
  HRESULT AddNew() override;
  HRESULT Update() override;
  HRESULT CancelUpdate() override;

 private:
  bool IsOpen() const { return cursor_ && cursor_->open; }
  std::shared_ptr<Cursor> cursor_;
};

class CAdoFields : public Dispatch<CAdoFields, ADOFields> {
 public:
  static const DispatchTable& DispatchMembers();
  void Attach(std::shared_ptr<Cursor> cursor) { cursor_ = std::move(cursor); }

  HRESULT get_Count(LONG* count) override;
  HRESULT get_Item(const VARIANT& index, IDispatch** field) override;
  HRESULT get__NewEnum(IUnknown** items) override;

 private:
  std::shared_ptr<Cursor> cursor_;
};

class CAdoField : public Dispatch<CAdoField, ADOField> {
 public:
  static const DispatchTable& DispatchMembers();
  void Attach(std::shared_ptr<Cursor> cursor, int column) {
    cursor_ = std::move(cursor);
    column_ = column;
  }

  HRESULT get_ActualSize(LONG* size) override;
  HRESULT get_Attributes(LONG* attributes) override;
  HRESULT get_DefinedSize(LONG* size) override;
  HRESULT get_Name(BSTR* name) override;
  HRESULT get_Type(LONG* type) override;
  HRESULT get_Value(VARIANT* value) override;
  HRESULT put_Value(const VARIANT& value) override;
  HRESULT get_Precision(BYTE* precision) override;
  HRESULT get_NumericScale(BYTE* scale) override;
  HRESULT AppendChunk(const VARIANT& data) override;
  HRESULT GetChunk(LONG length, VARIANT* data) override;

 private:
  const odbc::Column& column() const { return cursor_->columns[static_cast<std::size_t>(column_)]; }
  odbc::Kind kind() const { return odbc::KindOf(column().sqlType); }
  // S_OK when the field has a value to read: a current row or a row being written.
  HRESULT CheckReadable();
  std::shared_ptr<Cursor> cursor_;
  int column_ = 0;
};

class CAdoParameter : public Dispatch<CAdoParameter, ADOParameter, IAdoParameterData> {
 public:
  static const DispatchTable& DispatchMembers();

  HRESULT get_Name(BSTR* name) override;
  HRESULT put_Name(BSTR name) override;
  HRESULT get_Value(VARIANT* value) override;
  HRESULT put_Value(const VARIANT& value) override;
  HRESULT get_Type(LONG* type) override;
  HRESULT put_Type(LONG type) override;
  HRESULT get_Direction(LONG* direction) override;
  HRESULT put_Direction(LONG direction) override;
  HRESULT get_Size(LONG* size) override;
  HRESULT put_Size(LONG size) override;
  HRESULT AppendChunk(const VARIANT& data) override;

  HRESULT ToParam(odbc::Param* out) override;
  const std::u16string& ParameterName() const override { return name_; }

 private:
  std::u16string name_;
  LONG type_ = adEmpty;
  LONG direction_ = 1;  // input
  LONG size_ = 0;
  Variant value_;
  std::shared_ptr<Spool> spool_;
};

class CAdoParameters : public Dispatch<CAdoParameters, ADOParameters> {
 public:
  static const DispatchTable& DispatchMembers();

  HRESULT get_Count(LONG* count) override;
  HRESULT get_Item(const VARIANT& index, IDispatch** parameter) override;
  HRESULT Append(IDispatch* parameter) override;
  HRESULT Delete(const VARIANT& index) override;
  HRESULT Refresh() override;

  const std::vector<ComPtr<IAdoParameterData>>& items() const { return items_; }

 private:
  int Find(const VARIANT& index) const;
  std::vector<ComPtr<IAdoParameterData>> items_;
};

class CAdoCommand : public Dispatch<CAdoCommand, ADOCommand, IAdoSessionSource> {
 public:
  static const DispatchTable& DispatchMembers();
  CAdoCommand();

  HRESULT get_ActiveConnection(VARIANT* connection) override;
  HRESULT put_ActiveConnection(const VARIANT& connection) override;
  HRESULT get_CommandText(BSTR* text) override;
  HRESULT put_CommandText(BSTR text) override;
  HRESULT get_CommandType(LONG* type) override;
  HRESULT put_CommandType(LONG type) override;
  HRESULT get_Parameters(IDispatch** parameters) override;
  HRESULT CreateParameter(BSTR name, LONG type, LONG direction, LONG size, const VARIANT& value,
                          IDispatch** parameter) override;
  HRESULT Execute(VARIANT* recordsAffected, const VARIANT& parameters, LONG options, IDispatch** recordset) override;

  std::shared_ptr<Session> AdoSession() override { return session_; }

 private:
  std::shared_ptr<Session> session_;
  ComPtr<IDispatch> connection_;  // the Connection object given, handed back by ActiveConnection
  std::u16string text_;
  LONG type_ = adCmdText;
  ComPtr<ComObject<CAdoParameters>> parameters_;
};

}  // namespace velk::ado

