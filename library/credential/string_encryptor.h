// CStringEncryptor: the credential token codec. A text becomes a token as its
// UTF-16LE code units, one zero unit, zero bytes up to a multiple of 8,
// Blowfish in the chosen chain mode with an all-zero initial chain block, and
// standard base64 without line breaks. Decoding is forgiving about the text
// around the base64 characters (line breaks and blanks inside a token are
// skipped) and strict about its structure: an incomplete last group or an
// empty token decodes to nothing.
//
// Decrypt throws std::invalid_argument ("Incorrect buffer length") for a
// token whose bytes are no whole number of blocks, and the constructor of the
// cipher "Incorrect key length" for an empty key; the callers in the
// credential kit catch them.
//
// Holds a copy of the key, wiped on destruction. One caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/credential/blowfish_cipher.h"

class CStringEncryptor {
 public:
  CStringEncryptor() = default;
  ~CStringEncryptor();
  CStringEncryptor(const CStringEncryptor&) = delete;
  CStringEncryptor& operator=(const CStringEncryptor&) = delete;

  // Selects the key and the chain mode (CBlowfishCipher::Mode).
  void Init(const std::uint8_t* key, std::size_t keyLength, int mode);

  // The token of text.
  std::u16string Encrypt(std::u16string_view text) const;
  // The text of a token, read up to its first zero unit; nothing when the
  // token holds no complete base64 group or ends in an incomplete one.
  std::optional<std::u16string> Decrypt(std::u16string_view token) const;

 private:
  std::vector<std::uint8_t> key_;
  int mode_ = CBlowfishCipher::kCbc;
};

namespace credential_base64 {
// Standard base64 with "=" fill and no line breaks.
std::string Encode(const std::uint8_t* data, std::size_t size);
// The same into out, which has room for (size + 2) / 3 * 4 characters; the
// end of what was written.
char* EncodeTo(const std::uint8_t* data, std::size_t size, char* out);
// Skips every character outside the alphabet and "="; "=" is a zero sextet
// that shortens its group by one byte. Nothing for an incomplete last group
// or no group at all.
std::optional<std::vector<std::uint8_t>> Decode(std::u16string_view text);
}  // namespace credential_base64
