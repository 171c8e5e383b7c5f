// CPdfDocEncryptor ("VELK.PdfDocEncryptor"): how the PDF is encrypted when a
// user password is set: the key ("128 AES" or "256 AES"; any other text
// becomes "128 AES"), the owner and user passwords, further options of the
// encrypting program and the three permissions (extract, print, modify; all
// allowed by default). A document makes its one and holds it for its life.
// Apartment-threaded, no locks.
#pragma once

#include <string>

#include "pdfdoc/pdf_ids.h"
#include "platform/com/dispatch.h"
#include "shared/pdf_job_fields.h"

// The vtable order is fixed: each property's get, then its put, in the order
// Key, OwnerPassword, UserPassword, Options, Extract, Print, Modify.
struct IPdfDocEncryptor : IDispatch {
  virtual HRESULT get_Key(BSTR* value) = 0;
  virtual HRESULT put_Key(BSTR value) = 0;
  virtual HRESULT get_OwnerPassword(BSTR* value) = 0;
  virtual HRESULT put_OwnerPassword(BSTR value) = 0;
  virtual HRESULT get_UserPassword(BSTR* value) = 0;
  virtual HRESULT put_UserPassword(BSTR value) = 0;
  virtual HRESULT get_Options(BSTR* value) = 0;
  virtual HRESULT put_Options(BSTR value) = 0;
  virtual HRESULT get_Extract(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Extract(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Print(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Print(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Modify(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Modify(VARIANT_BOOL value) = 0;
};

template <>
inline const IID& iid_of<IPdfDocEncryptor>() {
  return IID_IPdfDocEncryptor;
}

struct PdfEncryptorFields {
  std::u16string key{PdfJob::kSettings[PdfJob::kEncryptionKey].defaultText};
  std::u16string ownerPassword;
  std::u16string userPassword;
  std::u16string options;
  VARIANT_BOOL extract = PdfJob::kSettings[PdfJob::kEncryptExtract].defaultFlag ? VARIANT_TRUE : VARIANT_FALSE;
  VARIANT_BOOL print = PdfJob::kSettings[PdfJob::kEncryptPrint].defaultFlag ? VARIANT_TRUE : VARIANT_FALSE;
  VARIANT_BOOL modify = PdfJob::kSettings[PdfJob::kEncryptModify].defaultFlag ? VARIANT_TRUE : VARIANT_FALSE;
};

class CPdfDocEncryptor : public velk::Dispatch<CPdfDocEncryptor, IPdfDocEncryptor> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  const PdfEncryptorFields& Fields() const { return fields_; }

  HRESULT get_Key(BSTR* value) override;
  HRESULT put_Key(BSTR value) override;
  HRESULT get_OwnerPassword(BSTR* value) override;
  HRESULT put_OwnerPassword(BSTR value) override;
  HRESULT get_UserPassword(BSTR* value) override;
  HRESULT put_UserPassword(BSTR value) override;
  HRESULT get_Options(BSTR* value) override;
  HRESULT put_Options(BSTR value) override;
  HRESULT get_Extract(VARIANT_BOOL* value) override;
  HRESULT put_Extract(VARIANT_BOOL value) override;
  HRESULT get_Print(VARIANT_BOOL* value) override;
  HRESULT put_Print(VARIANT_BOOL value) override;
  HRESULT get_Modify(VARIANT_BOOL* value) override;
  HRESULT put_Modify(VARIANT_BOOL value) override;

 private:
  PdfEncryptorFields fields_;
};
