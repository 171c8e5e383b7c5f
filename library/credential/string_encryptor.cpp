#include "library/credential/string_encryptor.h"

#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The sextet of a base64 character, 64 for "=", -1 for anything else.
int Sextet(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  if (c == u'=') return 64;
  return -1;
}

void Wipe(void* data, std::size_t size) {
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace

namespace credential_base64 {

char* EncodeTo(const std::uint8_t* data, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (i < size) {  // the last one or two bytes, filled with "="
    const bool two = i + 1 < size;
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (two ? std::uint32_t{data[i + 1]} << 8 : 0);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = two ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

std::string Encode(const std::uint8_t* data, std::size_t size) {
  std::string out((size + 2) / 3 * 4, '\0');
  EncodeTo(data, size, out.data());
  return out;
}

std::optional<std::vector<std::uint8_t>> Decode(std::u16string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int count = 0, fill = 0;
  for (const char16_t c : text) {
    const int sextet = Sextet(c);
    if (sextet < 0) continue;
    if (sextet == 64) ++fill;
    group = (group << 6) | static_cast<std::uint32_t>(sextet & 63);
    if (++count < 4) continue;
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 8),
                                   static_cast<std::uint8_t>(group)};
    const int keep = fill >= 3 ? 0 : 3 - fill;
    out.insert(out.end(), bytes, bytes + keep);
    group = 0;
    count = 0;
    fill = 0;
  }
  if (count != 0 || out.empty()) return std::nullopt;
  return out;
}

}  // namespace credential_base64

CStringEncryptor::~CStringEncryptor() { Wipe(key_.data(), key_.size()); }

void CStringEncryptor::Init(const std::uint8_t* key, std::size_t keyLength, int mode) {
  Wipe(key_.data(), key_.size());
  key_.assign(key, key + keyLength);
  mode_ = mode;
}

std::u16string CStringEncryptor::Encrypt(std::u16string_view text) const {
  const std::size_t length = (2 * text.size() + 9) / 8 * 8;
  std::vector<std::uint8_t> bytes(length, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(text[i]);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  CBlowfishCipher cipher(key_.data(), key_.size());
  cipher.Encrypt(bytes.data(), bytes.data(), bytes.size(), mode_);
  const std::string token = credential_base64::Encode(bytes.data(), bytes.size());
  return std::u16string(token.begin(), token.end());
}

std::optional<std::u16string> CStringEncryptor::Decrypt(std::u16string_view token) const {
  std::optional<std::vector<std::uint8_t>> bytes = credential_base64::Decode(token);
  if (!bytes) return std::nullopt;
  // The text gets its whole buffer before anything is decrypted: a growing
  // string would leave copies of the password behind, unwiped.
  std::u16string text;
  text.reserve(bytes->size() / 2);
  CBlowfishCipher cipher(key_.data(), key_.size());
  cipher.Decrypt(bytes->data(), bytes->data(), bytes->size(), mode_);
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    const char16_t unit = static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
    if (unit == 0) break;
    text += unit;
  }
  Wipe(bytes->data(), bytes->size());
  return text;
}
