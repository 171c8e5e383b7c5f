#include "pdfdoc/pdf_doc_encryptor.h"

#include "pdfdoc/pdf_properties.h"

using PdfDoc::GetText;
using PdfDoc::GetValue;
using PdfDoc::PutText;

const velk::DispatchTable& CPdfDocEncryptor::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::PropGet<&CPdfDocEncryptor::get_Key>(u"Key", 1),
      velk::PropPut<&CPdfDocEncryptor::put_Key>(u"Key", 1),
      velk::PropGet<&CPdfDocEncryptor::get_OwnerPassword>(u"OwnerPassword", 2),
      velk::PropPut<&CPdfDocEncryptor::put_OwnerPassword>(u"OwnerPassword", 2),
      velk::PropGet<&CPdfDocEncryptor::get_UserPassword>(u"UserPassword", 3),
      velk::PropPut<&CPdfDocEncryptor::put_UserPassword>(u"UserPassword", 3),
      velk::PropGet<&CPdfDocEncryptor::get_Options>(u"Options", 4),
      velk::PropPut<&CPdfDocEncryptor::put_Options>(u"Options", 4),
      velk::PropGet<&CPdfDocEncryptor::get_Extract>(u"Extract", 5),
      velk::PropPut<&CPdfDocEncryptor::put_Extract>(u"Extract", 5),
      velk::PropGet<&CPdfDocEncryptor::get_Print>(u"Print", 6),
      velk::PropPut<&CPdfDocEncryptor::put_Print>(u"Print", 6),
      velk::PropGet<&CPdfDocEncryptor::get_Modify>(u"Modify", 7),
      velk::PropPut<&CPdfDocEncryptor::put_Modify>(u"Modify", 7),
  };
  return table;
}

HRESULT CPdfDocEncryptor::get_Key(BSTR* value) { return GetText(fields_.key, value); }

// Only the two AES keys can be chosen; anything else (other letter case and
// blanks included) falls back to the default.
HRESULT CPdfDocEncryptor::put_Key(BSTR value) {
  const HRESULT hr = PutText(value, fields_.key);
  if (FAILED(hr)) return hr;
  if (fields_.key != u"128 AES" && fields_.key != u"256 AES") fields_.key = u"128 AES";
  return S_OK;
}

HRESULT CPdfDocEncryptor::get_OwnerPassword(BSTR* value) { return GetText(fields_.ownerPassword, value); }
HRESULT CPdfDocEncryptor::put_OwnerPassword(BSTR value) { return PutText(value, fields_.ownerPassword); }
HRESULT CPdfDocEncryptor::get_UserPassword(BSTR* value) { return GetText(fields_.userPassword, value); }
HRESULT CPdfDocEncryptor::put_UserPassword(BSTR value) { return PutText(value, fields_.userPassword); }
HRESULT CPdfDocEncryptor::get_Options(BSTR* value) { return GetText(fields_.options, value); }
HRESULT CPdfDocEncryptor::put_Options(BSTR value) { return PutText(value, fields_.options); }
HRESULT CPdfDocEncryptor::get_Extract(VARIANT_BOOL* value) { return GetValue(fields_.extract, value); }
HRESULT CPdfDocEncryptor::put_Extract(VARIANT_BOOL value) {
  fields_.extract = value;
  return S_OK;
}
HRESULT CPdfDocEncryptor::get_Print(VARIANT_BOOL* value) { return GetValue(fields_.print, value); }
HRESULT CPdfDocEncryptor::put_Print(VARIANT_BOOL value) {
  fields_.print = value;
  return S_OK;
}
HRESULT CPdfDocEncryptor::get_Modify(VARIANT_BOOL* value) { return GetValue(fields_.modify, value); }
HRESULT CPdfDocEncryptor::put_Modify(VARIANT_BOOL value) {
  fields_.modify = value;
  return S_OK;
}
