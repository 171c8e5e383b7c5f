// A database field for the tests of what reads or writes one (TransferBlob,
// SaveAsBlob): every member of the Field interface answers E_NOTIMPL, so a
// test's field overrides only the members the code under test may call, and
// any other call shows as a failure.
#pragma once

#include "platform/ado/ado_interfaces.h"
#include "platform/com/dispatch.h"

namespace upload_test {

template <class T>
class FieldStub : public velk::Dispatch<T, ADOField> {
 public:
  HRESULT get_ActualSize(LONG*) override { return E_NOTIMPL; }
  HRESULT get_Attributes(LONG*) override { return E_NOTIMPL; }
  HRESULT get_DefinedSize(LONG*) override { return E_NOTIMPL; }
  HRESULT get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_Type(LONG*) override { return E_NOTIMPL; }
  HRESULT get_Value(VARIANT*) override { return E_NOTIMPL; }
  HRESULT put_Value(const VARIANT&) override { return E_NOTIMPL; }
  HRESULT get_Precision(BYTE*) override { return E_NOTIMPL; }
  HRESULT get_NumericScale(BYTE*) override { return E_NOTIMPL; }
  HRESULT AppendChunk(const VARIANT&) override { return E_NOTIMPL; }
  HRESULT GetChunk(LONG, VARIANT*) override { return E_NOTIMPL; }
};

}  // namespace upload_test
