#include "upload/credential.h"

#include <new>

#include "platform/com/error_report.h"
#include "platform/com/object.h"
#include "platform/com/out_param.h"
#include "platform/win32/errors.h"
#include "platform/win32/logon.h"
#include "platform/win32/wide_format.h"
#include "library/credential/credential_token.h"
#include "library/error_report.h"
#include "library/library_guids.h"
#include "library/string_table.h"

namespace {

constexpr UINT kIdsNotDecoded = 1001;
constexpr UINT kIdsLogonRefused = 1002;

using Report = CComErrorReport<CLSID_Credential>;

}  // namespace

const velk::DispatchTable& CCredential::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::Method<&CCredential::CreateEncrypted>(u"CreateEncrypted", 1),
      velk::Method<&CCredential::Impersonate>(u"Impersonate", 2),
      velk::Method<&CCredential::Revert>(u"Revert", 3),
  };
  return table;
}

CCredential::~CCredential() { Revert(); }

velk::Status CCredential::DecodeToken(std::u16string_view token, std::u16string* user, std::u16string* password) {
  return DecodeCredentialToken(token, user, password);
}

HRESULT CCredential::CreateEncrypted(BSTR UserName, BSTR Password, BSTR* token) {
  if (token == nullptr) return E_POINTER;
  *token = nullptr;
  std::u16string text;
  const velk::Status status = EncryptCredentialToken(velk::BstrView(UserName), velk::BstrView(Password), &text);
  // Without a usable key no token can be made; a page must not take an
  // empty text for one.
  if (!status.ok())
    return velk::ReportComError(CLSID_Credential,
                                status.text().empty() ? FormatSystemMessage(status.code()) : status.text(),
                                HRESULT_FROM_WIN32(status.code()));
  return velk::CopyText(text, token);
}

HRESULT CCredential::Impersonate(BSTR Credential, VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  Revert();
  std::u16string user, password;
  if (const velk::Status status = DecodeToken(velk::BstrView(Credential), &user, &password); !status.ok()) {
    if (status.text().empty()) return Report::ReportError(kIdsNotDecoded);
    // The key, not the token, is at fault: say so beside the usual text.
    return Report::ReportErrorWithDetail(kIdsNotDecoded, status.text());
  }
  std::unique_ptr<CLogonTokenCache::Record> record = CLogonTokenCache::Instance()->Acquire(user, password);
  WipeSecret(password);
  if (!record) return Report::ReportError(kIdsLogonRefused);
  if (!ImpersonateLoggedOnUser(record->token)) {
    CLogonTokenCache::Discard(std::move(record));
    return S_OK;
  }
  impersonating_ = true;
  record_ = std::move(record);
  *result = VARIANT_TRUE;
  return S_OK;
}

HRESULT CCredential::Revert() {
  if (impersonating_) {
    RevertToSelf();
    impersonating_ = false;
  }
  if (record_) CLogonTokenCache::Instance()->Release(std::move(record_));
  return S_OK;
}

HRESULT CreateCredential(IUnknown* outer, REFIID riid, void** ppv) {
  return velk::ComObject<CCredential>::Create(outer, riid, ppv);
}
