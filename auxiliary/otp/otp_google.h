// The one-time password product (auxiliary/otp, target velkotp): GoogleOTP
// (otp_classes.cpp). It may use library/ (the QR picture writer the image
// area registers, library/qr_picture.h), platform/, its own folder, libcrypto
// and libqrencode; never image/ itself, no other product.
//
// GoogleOTP ("VELK.GoogleOTP"): time-based one-time passwords for two-factor
// sign-in (RFC 6238, HMAC-SHA1, 30-second steps, 6 digits) with a 10-byte
// shared secret in RFC 4648 base32 text, the "otpauth://totp/" enrolment URI
// and that URI as a QR image (libqrencode, drawn by the registered QR picture
// writer).
//
// A secret text that does not fit the 10 bytes or holds characters outside
// the base32 alphabet is refused with an error; the object keeps its
// previous secret, so a bad text never turns into a weaker secret.
//
// Apartment-threaded: one page thread, no locks; only the clock and the
// object's own fields are read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/types.h"

// {C336BB50-70EA-4405-B2E2-77661F205482}
inline constexpr CLSID CLSID_GoogleOTP{0xC336BB50, 0x70EA, 0x4405, {0xB2, 0xE2, 0x77, 0x66, 0x1F, 0x20, 0x54, 0x82}};
// {C28F5D48-2BDE-4A6E-BD96-9B1061CFA748}
inline constexpr IID IID_IGoogleOTP{0xC28F5D48, 0x2BDE, 0x4A6E, {0xBD, 0x96, 0x9B, 0x10, 0x61, 0xCF, 0xA7, 0x48}};

struct IGoogleOTP : IDispatch {
  virtual HRESULT get_SecretKey(BSTR* text) = 0;
  virtual HRESULT put_SecretKey(BSTR text) = 0;
  virtual HRESULT MakeSecretKey() = 0;
  virtual HRESULT GetTOTPAuthURI(BSTR issuer, BSTR account, BSTR* uri) = 0;
  virtual HRESULT SaveQRCodeImage(BSTR authURI, LONG prescaler, BSTR pixelColor, BSTR bgColor, BSTR pngName,
                                  LONG* status) = 0;
  virtual HRESULT IsValidNumber(LONG otpNumber, VARIANT_BOOL* valid) = 0;
  virtual HRESULT ComputeNumber(LONG* number) = 0;
  virtual HRESULT GetQRCodeImage(BSTR authURI, LONG prescaler, BSTR pixelColor, BSTR bgColor, VARIANT* png) = 0;
};

template <>
inline const IID& iid_of<IGoogleOTP>() {
  return IID_IGoogleOTP;
}

namespace otp {

inline constexpr std::size_t kSecretBytes = 10;
inline constexpr std::size_t kMaxSecretChars = 63;
inline constexpr std::int64_t kStepSeconds = 30;
using Secret = std::array<std::uint8_t, kSecretBytes>;

// RFC 4648 base32, "=" completing the last group of 8.
std::u16string Base32Encode(const std::uint8_t* bytes, std::size_t n);
// Trailing "=" dropped, lower case read as upper case; nullopt for a
// character outside the alphabet or more bytes than capacity.
std::optional<std::vector<std::uint8_t>> Base32Decode(std::u16string_view text, std::size_t capacity);

// The 6-digit code of the step holding unixTime.
std::int32_t ComputeTotp(const Secret& secret, std::int64_t unixTime);

// UTF-8 with ASCII letters, digits and "-./:@\_" kept, every other byte as
// %xx (lower-case hex); at most 252 characters.
std::string UrlEncodeOtp(std::u16string_view text);
std::u16string MakeTotpUri(std::u16string_view issuer, std::u16string_view account, std::u16string_view secretText);

// The QR symbol of uri (level Q, 8-bit) as PNG bytes (empty when no symbol)
// or saved to a file; prescaler pixels a module, no quiet zone.
struct QrImage {
  bool symbol = false;  // false: the text fits no QR version
  int status = 0;       // the image engine's status (0 = done)
};
QrImage DrawQrCode(std::u16string_view uri, int prescaler, const char16_t* pixelColor, const char16_t* bgColor,
                   const char16_t* fileName, std::vector<std::uint8_t>* png);

}  // namespace otp

class CGoogleOTP : public velk::Dispatch<CGoogleOTP, IGoogleOTP> {
 public:
  static const velk::DispatchTable& DispatchMembers();

  HRESULT get_SecretKey(BSTR* text) override;
  HRESULT put_SecretKey(BSTR text) override;
  HRESULT MakeSecretKey() override;
  HRESULT GetTOTPAuthURI(BSTR issuer, BSTR account, BSTR* uri) override;
  HRESULT SaveQRCodeImage(BSTR authURI, LONG prescaler, BSTR pixelColor, BSTR bgColor, BSTR pngName,
                          LONG* status) override;
  HRESULT IsValidNumber(LONG otpNumber, VARIANT_BOOL* valid) override;
  HRESULT ComputeNumber(LONG* number) override;
  HRESULT GetQRCodeImage(BSTR authURI, LONG prescaler, BSTR pixelColor, BSTR bgColor, VARIANT* png) override;

 private:
  otp::Secret secret_{};
  std::u16string secretText_;
};
