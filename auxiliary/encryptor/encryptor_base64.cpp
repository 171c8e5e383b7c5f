#include "auxiliary/encryptor/encryptor_base64.h"

#include <openssl/evp.h>

namespace EncryptorUtil {

namespace {

int SextetOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string text;
  if (size == 0) return text;
  // EVP_EncodeBlock takes an int count: whole groups of 3 bytes at a time.
  constexpr std::size_t kPiece = 3 * 1024 * 1024;
  text.reserve((size + 2) / 3 * 4);
  std::string chunk;
  for (std::size_t at = 0; at < size; at += kPiece) {
    const std::size_t n = size - at < kPiece ? size - at : kPiece;
    chunk.resize((n + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(chunk.data()), data + at,
                                        static_cast<int>(n));
    text.append(chunk.data(), static_cast<std::size_t>(written));
  }
  return text;
}

std::vector<std::uint8_t> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int letters = 0;
  for (const char ch : text) {
    if (ch == '\0') break;
    const int sextet = SextetOf(static_cast<unsigned char>(ch));
    if (sextet < 0) continue;
    group = (group << 6) | static_cast<std::uint32_t>(sextet);
    if (++letters == 4) {
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      letters = 0;
    }
  }
  // A short last group: its letters fill the top bits; whole bytes count.
  if (letters > 1) {
    group <<= 6 * (4 - letters);
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (letters == 3) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
  }
  return bytes;
}

}  // namespace EncryptorUtil
