// The interfaces of the ADO objects that other components call through their
// vtables (Blob, Download and Form.SaveAsBlob take a Field this way; the data
// cache makes a Connection by its CLSID), and the class ids pages reach by
// ProgID: "ADODB.Connection", "ADODB.Recordset", "ADODB.Command",
// "ADODB.Parameter".
//
// Each interface is dual: its members in vtable order here, the same members
// by name for scripts. Sizes are LONG (a value of up to 2 GiB - 1).
#pragma once

#include "platform/com/types.h"

inline constexpr CLSID CLSID_AdoConnection{0x00000514, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
inline constexpr CLSID CLSID_AdoRecordset{0x00000535, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
inline constexpr CLSID CLSID_AdoCommand{0x00000507, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
inline constexpr CLSID CLSID_AdoParameter{0x0000050B, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
// Fields, Field and Parameters are handed out, not created by ProgID; their
// errors are reported under these ids.
inline constexpr CLSID CLSID_AdoField{0x0000053A, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

inline constexpr IID IID_AdoConnection{0x00000550, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
inline constexpr IID IID_AdoRecordset{0x00000556, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
inline constexpr IID IID_AdoCommand{0x0000054E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
inline constexpr IID IID_AdoFields{0x00000564, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
inline constexpr IID IID_AdoField{0x00000569, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
inline constexpr IID IID_AdoParameters{0x0000050D, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
inline constexpr IID IID_AdoParameter{0x0000050C, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};

// Values pages pass as numbers.
enum AdoObjectState : LONG { adStateClosed = 0, adStateOpen = 1 };
enum AdoCursorType : LONG { adOpenForwardOnly = 0, adOpenKeyset = 1, adOpenDynamic = 2, adOpenStatic = 3 };
enum AdoLockType : LONG { adLockReadOnly = 1, adLockPessimistic = 2, adLockOptimistic = 3, adLockBatchOptimistic = 4 };
enum AdoCommandType : LONG { adCmdText = 1, adCmdTable = 2, adCmdStoredProc = 4, adCmdUnknown = 8 };
enum AdoDataType : LONG {
  adEmpty = 0, adTinyInt = 16, adSmallInt = 2, adInteger = 3, adBigInt = 20, adUnsignedTinyInt = 17,
  adSingle = 4, adDouble = 5, adCurrency = 6, adDecimal = 14, adNumeric = 131, adBoolean = 11,
  adVariant = 12, adGUID = 72, adDate = 7, adDBDate = 133, adDBTime = 134, adDBTimeStamp = 135,
  adBSTR = 8, adChar = 129, adVarChar = 200, adLongVarChar = 201, adWChar = 130, adVarWChar = 202,
  adLongVarWChar = 203, adBinary = 128, adVarBinary = 204, adLongVarBinary = 205,
};

struct ADOField : IDispatch {
  virtual HRESULT get_ActualSize(LONG* size) = 0;
  virtual HRESULT get_Attributes(LONG* attributes) = 0;
  virtual HRESULT get_DefinedSize(LONG* size) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_Type(LONG* type) = 0;
  virtual HRESULT get_Value(VARIANT* value) = 0;
  virtual HRESULT put_Value(const VARIANT& value) = 0;
  virtual HRESULT get_Precision(BYTE* precision) = 0;
  virtual HRESULT get_NumericScale(BYTE* scale) = 0;
  // Appends a piece (a byte array, or a text for a text field) to the value
  // being written; the first piece after AddNew replaces what was there.
  virtual HRESULT AppendChunk(const VARIANT& data) = 0;
  // The next up to `length` bytes (characters of a text field) of the value,
  // continuing where the previous call ended; VT_NULL at the end.
  virtual HRESULT GetChunk(LONG length, VARIANT* data) = 0;
};

struct ADOFields : IDispatch {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT get_Item(const VARIANT& index, IDispatch** field) = 0;
  virtual HRESULT get__NewEnum(IUnknown** items) = 0;
};

struct ADOConnection : IDispatch {
  virtual HRESULT get_ConnectionString(BSTR* text) = 0;
  virtual HRESULT put_ConnectionString(BSTR text) = 0;
  virtual HRESULT get_State(LONG* state) = 0;
  virtual HRESULT Open(const VARIANT& connectionString, const VARIANT& user, const VARIANT& password,
                       LONG options) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT Execute(BSTR commandText, VARIANT* recordsAffected, LONG options, IDispatch** recordset) = 0;
  virtual HRESULT BeginTrans(LONG* level) = 0;
  virtual HRESULT CommitTrans() = 0;
  virtual HRESULT RollbackTrans() = 0;
};

struct ADORecordset : IDispatch {
  virtual HRESULT get_Fields(IDispatch** fields) = 0;
  virtual HRESULT get_EOF(VARIANT_BOOL* eof) = 0;
  virtual HRESULT get_BOF(VARIANT_BOOL* bof) = 0;
  virtual HRESULT get_State(LONG* state) = 0;
  virtual HRESULT get_RecordCount(LONG* count) = 0;
  virtual HRESULT Open(const VARIANT& source, const VARIANT& activeConnection, LONG cursorType, LONG lockType,
                       LONG options) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT MoveNext() = 0;
  virtual HRESULT MoveFirst() = 0;
  virtual HRESULT MoveLast() = 0;
  virtual HRESULT MovePrevious() = 0;
  virtual HRESULT AddNew() = 0;
  virtual HRESULT Update() = 0;
  virtual HRESULT CancelUpdate() = 0;
};

struct ADOParameter : IDispatch {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT get_Value(VARIANT* value) = 0;
  virtual HRESULT put_Value(const VARIANT& value) = 0;
  virtual HRESULT get_Type(LONG* type) = 0;
  virtual HRESULT put_Type(LONG type) = 0;
  virtual HRESULT get_Direction(LONG* direction) = 0;
  virtual HRESULT put_Direction(LONG direction) = 0;
  virtual HRESULT get_Size(LONG* size) = 0;
  virtual HRESULT put_Size(LONG size) = 0;
  virtual HRESULT AppendChunk(const VARIANT& data) = 0;
};

struct ADOParameters : IDispatch {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT get_Item(const VARIANT& index, IDispatch** parameter) = 0;
  virtual HRESULT Append(IDispatch* parameter) = 0;
  virtual HRESULT Delete(const VARIANT& index) = 0;
  virtual HRESULT Refresh() = 0;
};

struct ADOCommand : IDispatch {
  virtual HRESULT get_ActiveConnection(VARIANT* connection) = 0;
  virtual HRESULT put_ActiveConnection(const VARIANT& connection) = 0;
  virtual HRESULT get_CommandText(BSTR* text) = 0;
  virtual HRESULT put_CommandText(BSTR text) = 0;
  virtual HRESULT get_CommandType(LONG* type) = 0;
  virtual HRESULT put_CommandType(LONG type) = 0;
  virtual HRESULT get_Parameters(IDispatch** parameters) = 0;
  virtual HRESULT CreateParameter(BSTR name, LONG type, LONG direction, LONG size, const VARIANT& value,
                                  IDispatch** parameter) = 0;
  virtual HRESULT Execute(VARIANT* recordsAffected, const VARIANT& parameters, LONG options,
                          IDispatch** recordset) = 0;
};

// A Connection's read-only query, for components that watch a value (the data
// cache's SQL dependencies); scripts cannot reach it. On an open SQLite or
// PostgreSQL connection it runs `query` so that no text can change the
// database (read-only transaction, rolled back; see odbc.h), stopping it once
// `timeLimitMs` has passed, and gives the first column of the first row
// (VT_EMPTY when there is no row). Fails (an error HRESULT) on any database
// error, a time-out or another database. The connection stays read-only.
// {7E51C0A4-2D93-4B6E-8F17-C4A90B3E5D62}
inline constexpr IID IID_AdoReadOnlyQuery{0x7E51C0A4, 0x2D93, 0x4B6E, {0x8F, 0x17, 0xC4, 0xA9, 0x0B, 0x3E, 0x5D, 0x62}};
struct IAdoReadOnlyQuery : IUnknown {
  virtual HRESULT FirstValueReadOnly(BSTR query, LONG timeLimitMs, VARIANT* value) = 0;
};

template <>
inline const IID& iid_of<IAdoReadOnlyQuery>() { return IID_AdoReadOnlyQuery; }
template <>
inline const IID& iid_of<ADOField>() { return IID_AdoField; }
template <>
inline const IID& iid_of<ADOFields>() { return IID_AdoFields; }
template <>
inline const IID& iid_of<ADOConnection>() { return IID_AdoConnection; }
template <>
inline const IID& iid_of<ADORecordset>() { return IID_AdoRecordset; }
template <>
inline const IID& iid_of<ADOParameter>() { return IID_AdoParameter; }
template <>
inline const IID& iid_of<ADOParameters>() { return IID_AdoParameters; }
template <>
inline const IID& iid_of<ADOCommand>() { return IID_AdoCommand; }
