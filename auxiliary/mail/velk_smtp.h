// The mail product (auxiliary/mail, target velkmail): Smtp and SmtpError
// (mail_classes.cpp), the MIME writer, the SMTP session and DNS look-ups of
// mail exchangers. It may use library/ (error report, base64 of the credential
// kit, the mime-type table), platform/, shared/ (the TLS and TCP clients),
// its own folder, and libssl/libcrypto through shared/; no other product.
//
// The mail objects of pages: VelkSmtp ("VELKUpload4.Smtp") composes a message
// from its properties and lists and sends it over SMTP (Send) or writes the
// same text into a file (Save), and tests addresses in up to three steps
// (IsValidEmail: syntax, the domain's exchangers, the exchanger's answer).
// Each of these calls answers a VelkSmtpError ("VELKUpload4.SmtpError")
// result object: a failed delivery is a result, not a script error.
//
// Beyond the classic members, AllowPlainAuth (DISPID 32) lets a page send
// its SMTP password to a server without TLS; without it the password goes
// only over STARTTLS.
//
// Apartment-threaded: an object belongs to its page's thread; Send and the
// last step of IsValidEmail block that thread for the SMTP exchange, each
// wait bounded by TimeoutSec.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/com/dispatch.h"

// {d68bd2a6-28c0-41ca-b8db-8317f646f171}
inline constexpr CLSID CLSID_VelkSmtp{0xd68bd2a6, 0x28c0, 0x41ca, {0xb8, 0xdb, 0x83, 0x17, 0xf6, 0x46, 0xf1, 0x71}};
// {d4cbad71-4528-424c-bce0-ded313f19347}
inline constexpr IID IID_IVelkSmtp{0xd4cbad71, 0x4528, 0x424c, {0xbc, 0xe0, 0xde, 0xd3, 0x13, 0xf1, 0x93, 0x47}};
// {29206f15-878a-4e9b-9545-79490db1a6bb}
inline constexpr CLSID CLSID_VelkSmtpError{0x29206f15, 0x878a, 0x4e9b, {0x95, 0x45, 0x79, 0x49, 0x0d, 0xb1, 0xa6, 0xbb}};
// {f78dded4-cd31-4f8a-831a-ee9fb1eddc31}
inline constexpr IID IID_IVelkSmtpError{0xf78dded4, 0xcd31, 0x4f8a, {0x83, 0x1a, 0xee, 0x9f, 0xb1, 0xed, 0xdc, 0x31}};

// Dual interface, read-only; DISPIDs 1 to 3.
struct IVelkSmtpError : IDispatch {
  virtual HRESULT get_Type(LONG* value) = 0;
  virtual HRESULT get_Code(LONG* value) = 0;
  virtual HRESULT get_Description(BSTR* value) = 0;
};

template <>
inline const IID& iid_of<IVelkSmtpError>() {
  return IID_IVelkSmtpError;
}

// Type values of a result.
constexpr LONG kSmtpResultNone = 0;
constexpr LONG kSmtpResultCompose = 1;
// Code of a composition that was refused because an address holds a line break.
constexpr LONG kSmtpComposeBadAddress = 9;
// Code of Save when the file cannot be created.
constexpr LONG kSmtpComposeCannotCreate = 8;

class CVelkSmtpError : public velk::Dispatch<CVelkSmtpError, IVelkSmtpError> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT get_Type(LONG* value) override;
  HRESULT get_Code(LONG* value) override;
  HRESULT get_Description(BSTR* value) override;

  void Set(LONG type, LONG code, std::u16string description) {
    type_ = type;
    code_ = code;
    description_ = std::move(description);
  }

 private:
  LONG type_ = 0;
  LONG code_ = 0;
  std::u16string description_;
};

struct IVelkSmtp : IDispatch {
  virtual HRESULT get_ServerName(BSTR* value) = 0;
  virtual HRESULT put_ServerName(BSTR value) = 0;
  virtual HRESULT get_ServerPort(LONG* value) = 0;
  virtual HRESULT put_ServerPort(LONG value) = 0;
  virtual HRESULT get_FromAddress(BSTR* value) = 0;
  virtual HRESULT put_FromAddress(BSTR value) = 0;
  virtual HRESULT get_FromName(BSTR* value) = 0;
  virtual HRESULT put_FromName(BSTR value) = 0;
  virtual HRESULT get_SmtpAuthID(BSTR* value) = 0;
  virtual HRESULT put_SmtpAuthID(BSTR value) = 0;
  virtual HRESULT get_SmtpAuthPassword(BSTR* value) = 0;
  virtual HRESULT put_SmtpAuthPassword(BSTR value) = 0;
  virtual HRESULT get_Charset(BSTR* value) = 0;
  virtual HRESULT put_Charset(BSTR value) = 0;
  virtual HRESULT get_Encoding(BSTR* value) = 0;
  virtual HRESULT put_Encoding(BSTR value) = 0;
  virtual HRESULT get_Priority(BSTR* value) = 0;
  virtual HRESULT put_Priority(BSTR value) = 0;
  virtual HRESULT get_ReplyTo(BSTR* value) = 0;
  virtual HRESULT put_ReplyTo(BSTR value) = 0;
  virtual HRESULT get_Subject(BSTR* value) = 0;
  virtual HRESULT put_Subject(BSTR value) = 0;
  virtual HRESULT get_BodyText(BSTR* value) = 0;
  virtual HRESULT put_BodyText(BSTR value) = 0;
  virtual HRESULT get_BodyHtml(BSTR* value) = 0;
  virtual HRESULT put_BodyHtml(BSTR value) = 0;
  virtual HRESULT get_UseTLS(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_UseTLS(VARIANT_BOOL value) = 0;
  virtual HRESULT AddToAddr(BSTR address, BSTR Name) = 0;
  virtual HRESULT AddCcAddr(BSTR address, BSTR Name) = 0;
  virtual HRESULT AddBccAddr(BSTR address, BSTR Name) = 0;
  virtual HRESULT ClearRecipients() = 0;
  virtual HRESULT AddHeader(BSTR Name, BSTR Value) = 0;
  virtual HRESULT ClearHeaders() = 0;
  virtual HRESULT AddAttachFile(BSTR FilePath) = 0;
  virtual HRESULT AddRelateFile(BSTR FilePath) = 0;
  virtual HRESULT ClearAttachFile() = 0;
  virtual HRESULT Send(VARIANT* result) = 0;
  virtual HRESULT Save(BSTR FilePath, VARIANT* result) = 0;
  virtual HRESULT IsValidEmail(BSTR emailAddress, LONG checkSteps, VARIANT* smtpError, VARIANT_BOOL* result) = 0;
  virtual HRESULT LoadBodyText(BSTR FilePath) = 0;
  virtual HRESULT LoadBodyHtml(BSTR FilePath) = 0;
  virtual HRESULT get_ID(BSTR* value) = 0;
  virtual HRESULT get_TimeoutSec(LONG* value) = 0;
  virtual HRESULT put_TimeoutSec(LONG value) = 0;
  virtual HRESULT get_ReplyToName(BSTR* value) = 0;
  virtual HRESULT put_ReplyToName(BSTR value) = 0;
  virtual HRESULT get_AllowPlainAuth(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_AllowPlainAuth(VARIANT_BOOL value) = 0;
};

template <>
inline const IID& iid_of<IVelkSmtp>() {
  return IID_IVelkSmtp;
}

class CMimeOutput;

class CVelkSmtp : public velk::Dispatch<CVelkSmtp, IVelkSmtp> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  CVelkSmtp();

  HRESULT get_ServerName(BSTR* value) override;
  HRESULT put_ServerName(BSTR value) override;
  HRESULT get_ServerPort(LONG* value) override;
  HRESULT put_ServerPort(LONG value) override;
  HRESULT get_FromAddress(BSTR* value) override;
  HRESULT put_FromAddress(BSTR value) override;
  HRESULT get_FromName(BSTR* value) override;
  HRESULT put_FromName(BSTR value) override;
  HRESULT get_SmtpAuthID(BSTR* value) override;
  HRESULT put_SmtpAuthID(BSTR value) override;
  HRESULT get_SmtpAuthPassword(BSTR* value) override;
  HRESULT put_SmtpAuthPassword(BSTR value) override;
  HRESULT get_Charset(BSTR* value) override;
  HRESULT put_Charset(BSTR value) override;
  HRESULT get_Encoding(BSTR* value) override;
  HRESULT put_Encoding(BSTR value) override;
  HRESULT get_Priority(BSTR* value) override;
  HRESULT put_Priority(BSTR value) override;
  HRESULT get_ReplyTo(BSTR* value) override;
  HRESULT put_ReplyTo(BSTR value) override;
  HRESULT get_Subject(BSTR* value) override;
  HRESULT put_Subject(BSTR value) override;
  HRESULT get_BodyText(BSTR* value) override;
  HRESULT put_BodyText(BSTR value) override;
  HRESULT get_BodyHtml(BSTR* value) override;
  HRESULT put_BodyHtml(BSTR value) override;
  HRESULT get_UseTLS(VARIANT_BOOL* value) override;
  HRESULT put_UseTLS(VARIANT_BOOL value) override;
  HRESULT AddToAddr(BSTR address, BSTR Name) override;
  HRESULT AddCcAddr(BSTR address, BSTR Name) override;
  HRESULT AddBccAddr(BSTR address, BSTR Name) override;
  HRESULT ClearRecipients() override;
  HRESULT AddHeader(BSTR Name, BSTR Value) override;
  HRESULT ClearHeaders() override;
  HRESULT AddAttachFile(BSTR FilePath) override;
  HRESULT AddRelateFile(BSTR FilePath) override;
  HRESULT ClearAttachFile() override;
  HRESULT Send(VARIANT* result) override;
  HRESULT Save(BSTR FilePath, VARIANT* result) override;
  HRESULT IsValidEmail(BSTR emailAddress, LONG checkSteps, VARIANT* smtpError, VARIANT_BOOL* result) override;
  HRESULT LoadBodyText(BSTR FilePath) override;
  HRESULT LoadBodyHtml(BSTR FilePath) override;
  HRESULT get_ID(BSTR* value) override;
  HRESULT get_TimeoutSec(LONG* value) override;
  HRESULT put_TimeoutSec(LONG value) override;
  HRESULT get_ReplyToName(BSTR* value) override;
  HRESULT put_ReplyToName(BSTR value) override;
  HRESULT get_AllowPlainAuth(VARIANT_BOOL* value) override;
  HRESULT put_AllowPlainAuth(VARIANT_BOOL value) override;

  // Composes the message into output: 0, or the code of the first
  // composition error (Type 1).
  LONG BuildMessage(CMimeOutput& output);

  // The port IsValidEmail's last step connects to (25; tests change it).
  void SetVerifyPort(USHORT port) { verifyPort_ = port; }

 private:
  using Pair = std::pair<std::u16string, std::u16string>;

  HRESULT LoadBody(BSTR FilePath, std::u16string* body);
  void NewId();
  // Type 1 code 9 when an address of the message holds CR, LF or NUL.
  bool AddressesAreSafe() const;

  std::u16string serverName_;
  LONG serverPort_ = 25;
  LONG timeoutSec_ = 10;
  std::u16string fromAddress_;
  std::u16string fromName_;
  std::u16string authId_;
  std::u16string authPassword_;
  std::u16string charset_ = u"ks_c_5601-1987";
  std::u16string encoding_ = u"base64";
  std::u16string priority_ = u"3";
  std::u16string replyTo_;
  std::u16string replyToName_;
  std::u16string subject_;
  std::u16string bodyText_;
  std::u16string bodyHtml_;
  VARIANT_BOOL useTls_ = 0;
  VARIANT_BOOL allowPlainAuth_ = 0;
  std::u16string id_;
  std::vector<Pair> to_;
  std::vector<Pair> cc_;
  std::vector<Pair> bcc_;
  std::vector<Pair> headers_;
  std::vector<std::u16string> attachments_;
  std::vector<std::u16string> related_;
  USHORT verifyPort_ = 25;
};
