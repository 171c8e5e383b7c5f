// Credential ("VELKUpload4.Credential"): turns a user name and password into
// a credential token (CreateEncrypted) and lets the page's thread act as the
// token's account (Impersonate) until Revert or the object's last release.
// The logon token comes from the process-wide pool (CLogonTokenCache) and goes
// back to it on Revert.
//
// The saves that take a token (Form, Upload4, Image4) log on through
// CCredentialLogon (library/credential/credential_logon.h).
//
// Apartment-threaded: an object impersonates the thread that called
// Impersonate and is used by its page's thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/com/dispatch.h"
#include "platform/win32/impersonation.h"
#include "platform/win32/status.h"
#include "library/credential/logon_token_cache.h"

// {F696F11D-938E-46DE-A242-65A15BE7B6FB}
inline constexpr IID IID_ICredential{0xF696F11D, 0x938E, 0x46DE, {0xA2, 0x42, 0x65, 0xA1, 0x5B, 0xE7, 0xB6, 0xFB}};

// Dual interface; DISPIDs 1 to 3 in declaration order.
struct ICredential : IDispatch {
  virtual HRESULT CreateEncrypted(BSTR UserName, BSTR Password, BSTR* token) = 0;
  virtual HRESULT Impersonate(BSTR Credential, VARIANT_BOOL* result) = 0;
  virtual HRESULT Revert() = 0;
};

template <>
inline const IID& iid_of<ICredential>() {
  return IID_ICredential;
}

class CCredential : public velk::Dispatch<CCredential, ICredential> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  ~CCredential();

  HRESULT CreateEncrypted(BSTR UserName, BSTR Password, BSTR* token) override;
  HRESULT Impersonate(BSTR Credential, VARIANT_BOOL* result) override;
  HRESULT Revert() override;

  // The user and password of a token; a failure for a token that does not
  // decode, and for a token key that cannot be used (its text then says why).
  static velk::Status DecodeToken(std::u16string_view token, std::u16string* user, std::u16string* password);

 private:
  bool impersonating_ = false;
  std::unique_ptr<CLogonTokenCache::Record> record_;
};

// The creator for the library's class table.
HRESULT CreateCredential(IUnknown* outer, REFIID riid, void** ppv);
