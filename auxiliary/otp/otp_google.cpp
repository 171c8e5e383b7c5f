#include "auxiliary/otp/otp_google.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <qrencode.h>

#include <ctime>
#include <memory>

#include "library/qr_picture.h"
#include "platform/com/error_report.h"
#include "platform/com/out_param.h"
#include "platform/com/ptr.h"
#include "platform/win32/codepage.h"
#include "platform/win32/utf.h"

namespace otp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kMaxEncodedChars = 252;

int Base32Value(char16_t c) {
  if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'2' && c <= u'7') return c - u'2' + 26;
  return -1;
}

}  // namespace

std::u16string Base32Encode(const std::uint8_t* bytes, std::size_t n) {
  std::u16string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(static_cast<char16_t>(kAlphabet[(buffer >> (bits - 5)) & 31]));
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(static_cast<char16_t>(kAlphabet[(buffer << (5 - bits)) & 31]));
  while (out.size() % 8 != 0) out.push_back(u'=');
  return out;
}

std::optional<std::vector<std::uint8_t>> Base32Decode(std::u16string_view text, std::size_t capacity) {
  while (!text.empty() && text.back() == u'=') text.remove_suffix(1);
  if (text.size() * 5 / 8 > capacity) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char16_t c : text) {
    const int v = Base32Value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

std::int32_t ComputeTotp(const Secret& secret, std::int64_t unixTime) {
  const std::uint64_t step = static_cast<std::uint64_t>(unixTime / kStepSeconds);
  std::uint8_t message[8];
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(step >> (56 - 8 * i));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message, sizeof message, digest, &length) ==
          nullptr ||
      length < 20)
    return 0;
  const int offset = digest[19] & 0x0F;
  const std::uint32_t number = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  return static_cast<std::int32_t>(number % 1000000);
}

std::string UrlEncodeOtp(std::u16string_view text) {
  static const char kHex[] = "0123456789abcdef";
  const std::string utf8 = velk::Utf16ToUtf8(text);
  std::string out;
  for (const char ch : utf8) {
    if (out.size() >= kMaxEncodedChars) break;
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '/' || b == ':' || b == '@' || b == '\\' || b == '_';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::u16string MakeTotpUri(std::u16string_view issuer, std::u16string_view account, std::u16string_view secretText) {
  const std::string secret = velk::Utf16ToUtf8(secretText);
  std::string uri = "otpauth://totp/";
  if (!issuer.empty()) {
    const std::string encodedIssuer = UrlEncodeOtp(issuer);
    uri += encodedIssuer + ":" + UrlEncodeOtp(account) + "?secret=" + secret + "&issuer=" + encodedIssuer;
  } else {
    uri += UrlEncodeOtp(account) + "?secret=" + secret;
  }
  if (uri.size() > 1023) uri.resize(1023);
  return velk::Utf8ToUtf16(uri);
}

QrImage DrawQrCode(std::u16string_view uri, int prescaler, const char16_t* pixelColor, const char16_t* bgColor,
                   const char16_t* fileName, std::vector<std::uint8_t>* png) {
  QrImage result;
  const std::string bytes = velk::WideToMultiByte(CP_THREAD_ACP, uri);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(bytes.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1), &QRcode_free);
  if (!code) return result;
  result.symbol = true;
  const std::shared_ptr<velk::QrPictureWriter> writer = velk::FindQrPictureWriter();
  result.status = writer ? writer->Write(velk::QrModules{code->width, code->data}, prescaler, pixelColor, bgColor,
                                         fileName, png)
                         : velk::kQrPictureNoWriter;
  return result;
}

}  // namespace otp

const velk::DispatchTable& CGoogleOTP::DispatchMembers() {
  static const velk::DispatchTable table{
      velk::PropGet<&CGoogleOTP::get_SecretKey>(u"SecretKey", 1),
      velk::PropPut<&CGoogleOTP::put_SecretKey>(u"SecretKey", 1),
      velk::Method<&CGoogleOTP::MakeSecretKey>(u"MakeSecretKey", 2),
      velk::Method<&CGoogleOTP::GetTOTPAuthURI>(u"GetTOTPAuthURI", 3),
      velk::Method<&CGoogleOTP::SaveQRCodeImage>(u"SaveQRCodeImage", 4),
      velk::Method<&CGoogleOTP::IsValidNumber>(u"IsValidNumber", 5),
      velk::Method<&CGoogleOTP::ComputeNumber>(u"ComputeNumber", 6),
      velk::Method<&CGoogleOTP::GetQRCodeImage>(u"GetQRCodeImage", 7),
  };
  return table;
}

HRESULT CGoogleOTP::get_SecretKey(BSTR* text) { return velk::CopyText(secretText_, text); }

HRESULT CGoogleOTP::put_SecretKey(BSTR text) {
  const std::u16string_view view = velk::BstrView(text);
  if (view.empty()) {  // clears the key
    secret_.fill(0);
    secretText_.clear();
    return S_OK;
  }
  // Authenticator apps show a key in groups of four and ignore the blanks
  // between them; so do we, and the key is kept without them (it goes into
  // the enrolment address as it is). 2 data characters make the first byte;
  // 16 fill the 10-byte secret and a 17th adds only bits past its end.
  std::u16string compact;
  compact.reserve(view.size());
  for (const char16_t c : view) {
    if (c != u' ' && c != u'\t') compact.push_back(c);
  }
  const auto bytes =
      !compact.empty() && compact.size() <= otp::kMaxSecretChars ? otp::Base32Decode(compact, otp::kSecretBytes)
                                                                 : std::nullopt;
  if (!bytes || bytes->empty())
    return velk::ReportComError(CLSID_GoogleOTP,
                                u"Invalid secret key: use 2 to 17 base32 characters (A-Z or a-z, 2-7; at most 10 "
                                u"bytes), blanks between them ignored, optionally followed by '=' padding, 63 "
                                u"characters at most without the blanks; an empty text clears the key",
                                E_INVALIDARG);
  secret_.fill(0);
  std::copy(bytes->begin(), bytes->end(), secret_.begin());
  secretText_ = std::move(compact);
  return S_OK;
}

HRESULT CGoogleOTP::MakeSecretKey() {
  otp::Secret fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
    return velk::ReportComError(CLSID_GoogleOTP, u"Cannot make a random secret key", E_FAIL);
  secret_ = fresh;
  secretText_ = otp::Base32Encode(secret_.data(), secret_.size());
  return S_OK;
}

HRESULT CGoogleOTP::GetTOTPAuthURI(BSTR issuer, BSTR account, BSTR* uri) {
  return velk::CopyText(otp::MakeTotpUri(velk::BstrView(issuer), velk::BstrView(account), secretText_), uri);
}

HRESULT CGoogleOTP::SaveQRCodeImage(BSTR authURI, LONG prescaler, BSTR pixelColor, BSTR bgColor, BSTR pngName,
                                    LONG* status) {
  if (status == nullptr) return E_POINTER;
  const std::u16string_view uri = velk::BstrView(authURI);
  const otp::QrImage image = otp::DrawQrCode(uri, prescaler, pixelColor, bgColor, pngName == nullptr ? u"" : pngName, nullptr);
  if (!image.symbol) return velk::ReportComError(CLSID_GoogleOTP, u"Cannot generate QR code", DISP_E_EXCEPTION);
  *status = image.status;
  return S_OK;
}

HRESULT CGoogleOTP::IsValidNumber(LONG otpNumber, VARIANT_BOOL* valid) {
  const bool ok = otp::ComputeTotp(secret_, static_cast<std::int64_t>(std::time(nullptr))) == otpNumber;
  return velk::StoreValue<VARIANT_BOOL>(ok ? VARIANT_TRUE : VARIANT_FALSE, valid);
}

HRESULT CGoogleOTP::ComputeNumber(LONG* number) {
  return velk::StoreValue<LONG>(otp::ComputeTotp(secret_, static_cast<std::int64_t>(std::time(nullptr))), number);
}

HRESULT CGoogleOTP::GetQRCodeImage(BSTR authURI, LONG prescaler, BSTR pixelColor, BSTR bgColor, VARIANT* png) {
  if (png == nullptr) return E_POINTER;
  const std::u16string_view uri = velk::BstrView(authURI);
  std::vector<std::uint8_t> bytes;
  const otp::QrImage image = otp::DrawQrCode(uri, prescaler, pixelColor, bgColor, nullptr, &bytes);
  if (!image.symbol) return velk::ReportComError(CLSID_GoogleOTP, u"Cannot generate QR code", DISP_E_EXCEPTION);
  if (image.status != 0 || bytes.empty())
    return velk::ReportComError(CLSID_GoogleOTP, u"Cannot save QR code image", DISP_E_EXCEPTION);
  return velk::MakeByteArray(std::span<const BYTE>(bytes.data(), bytes.size()), png);
}
