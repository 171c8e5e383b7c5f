// The stored forms of the Encryptor object, as pure functions that the object,
// the tests and the fuzz targets share:
// - the AES cipher under a master password and a 64-bit salt (key and IV from
//   EVP_BytesToKey with AES-256-CBC, SHA-1 and 5 iterations; every message
//   starts again from the derived IV, PKCS #7 completion);
// - the plain form of a cipher text: checksum (4 bytes little-endian), the
//   text's UTF-16LE units, two zero bytes;
// - the 88-character hash, the sealed-text prefix, the name-value text and
//   the SEED key values of the ini file.
//
// CAesCipher holds its key and IV (wiped when cleared) and two cipher
// contexts; one caller at a time. The free functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace EncryptorUtil {

class CAesCipher {
 public:
  CAesCipher();
  ~CAesCipher();
  CAesCipher(const CAesCipher&) = delete;
  CAesCipher& operator=(const CAesCipher&) = delete;

  // Derives key and IV from the 8-bit password and the salt (its 8 bytes
  // little-endian) and sets up both contexts; false when that fails (the
  // cipher is then cleared).
  bool Init(std::string_view password, std::int64_t salt);
  void Clear();
  bool ready() const { return ready_; }

  // One whole message.
  std::vector<std::uint8_t> Encrypt(std::span<const std::uint8_t> plain);
  // Nothing when the message does not decrypt (wrong key, damaged bytes,
  // wrong completion).
  std::optional<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> cipher);

  // A message in pieces: Begin, then Update for each piece (out must hold
  // in.size() + 16 bytes), then Final (out: 16 bytes). Each answers the count
  // written, or -1 when the cipher step fails.
  bool Begin(bool encrypt);
  long long Update(std::span<const std::uint8_t> in, std::uint8_t* out);
  long long Final(std::uint8_t* out);

  // The derived key and IV (for the tests' peers).
  std::span<const std::uint8_t> Key() const { return {key_, sizeof key_}; }
  std::span<const std::uint8_t> Iv() const { return {iv_, sizeof iv_}; }

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
  bool ready_ = false;
  bool encrypting_ = true;
  std::uint8_t key_[32] = {};
  std::uint8_t iv_[16] = {};
};

// h = h * 37 + byte over the bytes up to the first zero byte that another
// zero byte follows (mod 2^32).
std::uint32_t TextChecksum(std::span<const std::uint8_t> bytes);

// Checksum, UTF-16LE units, terminator.
std::vector<std::uint8_t> MakePlainForm(std::u16string_view text);
// The text of a decrypted plain form, or nothing when it is shorter than six
// bytes, its checksum does not match, or it has no zero unit.
std::optional<std::u16string> ReadPlainForm(std::span<const std::uint8_t> plain);

// SHA-512 of the UTF-16LE text and password, then SHA-512 32 more times, in
// Base64 (88 characters).
std::string HashForm(std::u16string_view text, std::u16string_view password);

// "%.12f:" of the expiry date.
std::u16string SealPrefix(double expiry);
// The expiry a sealed plain text names and the text after the first ":";
// nothing without a ":". A prefix that is no number reads as 0.
std::optional<std::pair<double, std::u16string>> SplitSealed(std::u16string_view plain);

// The escapes of names and values in the name-value text: "=" -> "%3d",
// "&" -> "%26", a double quote -> "%22" (which would keep the quote-aware
// split from ending a pair), and a "%" that starts the text of one of these
// four escapes -> "%25" ("%3d" in a value is written "%253d"). Reading undoes
// them in one pass; "%25" reads as "%" only before the two characters of an
// escape, so texts written with only the first two escapes read as before.
std::u16string EscapeNameValue(std::u16string_view value);
std::u16string UnescapeNameValue(std::u16string_view value);
// The pairs of a name-value text in order (pieces at "&", each split at "=";
// quoted spans never split; a piece whose name is empty is skipped; a piece
// longer than 2047 characters ends the list). Values come unescaped.
std::vector<std::pair<std::u16string, std::u16string>> ParseNameValueText(std::u16string_view text);

// Reads a key value of the ini file ("00 1f ..."): each blank-separated
// token of one or two hexadecimal digits gives the next byte from the first
// on; reading ends after key.size() bytes, at the end, or at a longer or
// non-hexadecimal token. Bytes not read keep their values. Answers the count.
std::size_t ReadKeyText(std::u16string_view value, std::span<std::uint8_t> key);

}  // namespace EncryptorUtil
