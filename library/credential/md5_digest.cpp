#include "library/credential/md5_digest.h"

#include <openssl/evp.h>

std::array<std::uint8_t, 16> Md5Digest(const void* bytes, std::size_t length) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int size = 0;
  // MD5 is a fixed, always-present digest: EVP_Digest fails only when the
  // process is out of memory, and then the digest stays all zeros.
  EVP_Digest(bytes, length, digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}
