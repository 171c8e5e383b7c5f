// Helpers of the Encryptor tests: hexadecimal forms of bytes and texts, and
// the independent peer encryptor_peer.py (Python's hashlib and cryptography)
// run from this folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/upload/upload_test_support.h"

namespace encryptor_test {

inline std::string Hex(const void* data, std::size_t size) {
  std::string out;
  char b[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(data)[i]);
    out += b;
  }
  return out;
}
inline std::string HexBytes(std::string_view bytes) { return Hex(bytes.data(), bytes.size()); }

// The UTF-16LE units of text in hexadecimal.
inline std::string HexUtf16(std::u16string_view text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xff));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return HexBytes(bytes);
}

inline std::vector<std::uint8_t> Unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// What the peer prints for args (its last line break removed).
inline std::string Peer(const std::string& args) {
  return Trim(upload_test::RunCommand(std::string("python3 ").append(ENCRYPTOR_TEST_DIR).append("/encryptor_peer.py ").append(args)));
}

}  // namespace encryptor_test
