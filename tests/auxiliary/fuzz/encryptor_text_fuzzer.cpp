// Fuzz target of the Encryptor's text decoders. The input is a cipher text
// as a page would hand it in (8-bit and as UTF-16 units): Base64 reading,
// AES decryption with its completion check, the plain form's checksum and
// terminator, the sealed-text split and the name-value parser must never
// crash. Whatever decrypts must be a text that encrypts back to a text that
// decrypts to it again; a plain input read as a name-value text and as a
// sealed text must not crash either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auxiliary/encryptor/encryptor_base64.h"
#include "auxiliary/encryptor/encryptor_forms.h"
#include "auxiliary/encryptor/seed_cipher.h"

namespace {

EncryptorUtil::CAesCipher& Cipher() {
  static EncryptorUtil::CAesCipher* cipher = [] {
    auto* c = new EncryptorUtil::CAesCipher;
    if (!c->Init("fuzz master", 20261214)) std::abort();
    return c;
  }();
  return *cipher;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void TryCipherText(std::string_view base64) {
  EncryptorUtil::CAesCipher& aes = Cipher();
  const auto bytes = EncryptorUtil::Base64Decode(base64);
  const auto plain = aes.Decrypt(bytes);
  if (!plain) return;
  const auto text = EncryptorUtil::ReadPlainForm(*plain);
  if (!text) return;
  EncryptorUtil::SplitSealed(*text);
  EncryptorUtil::ParseNameValueText(*text);
  const auto again = aes.Decrypt(aes.Encrypt(EncryptorUtil::MakePlainForm(*text)));
  Check(again && EncryptorUtil::ReadPlainForm(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TryCipherText(bytes);

  // The input's bytes as a decrypted plain form, a sealed text and a
  // name-value text.
  EncryptorUtil::ReadPlainForm({data, size});
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  EncryptorUtil::SplitSealed(units);
  EncryptorUtil::ParseNameValueText(units);
  EncryptorUtil::UnescapeNameValue(units);

  // SEED text forms read anything; what they give is a text up to its first
  // zero unit.
  static const std::uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  const EncryptorUtil::CSeed seed(key);
  const EncryptorUtil::CSeed256 seed256(key);
  Check(seed.DecryptString(bytes).find(u'\0') == std::u16string::npos);
  Check(seed256.DecryptString(bytes).find(u'\0') == std::u16string::npos);
  // A text without zero units comes back from its SEED form unchanged.
  std::u16string clean = units.substr(0, units.find(u'\0'));
  Check(seed.DecryptString(seed.EncryptString(clean)) == clean);

  std::uint8_t keyBytes[16];
  EncryptorUtil::ReadKeyText(units, keyBytes);
  return 0;
}
