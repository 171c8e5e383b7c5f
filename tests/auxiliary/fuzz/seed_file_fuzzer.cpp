// Fuzz target of the SEED file reader. The input is a SEED file: its 8-byte
// size header must be checked against the bytes that follow, whatever it
// claims; the reader must never write more than the header's size, and a
// file it accepts must hold exactly 8 + 16 * ceil(size / 16) bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auxiliary/encryptor/seed_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t key[32] = {};
  const EncryptorUtil::CSeed seed(key);
  const EncryptorUtil::CSeed256 seed256(key);
  for (int pass = 0; pass < 4; ++pass) {
    std::size_t at = 0;
    std::string out;
    EncryptorUtil::SeedFileIo source, destination;
    // Small reads in some passes: the reader must gather whole blocks.
    const std::size_t step = pass % 2 == 0 ? 65536 : 7;
    source.read = [&](void* buffer, std::size_t n) -> long long {
      const std::size_t k = std::min({n, size - at, step});
      std::memcpy(buffer, data + at, k);
      at += k;
      return static_cast<long long>(k);
    };
    if (pass < 2) source.size = [&] { return static_cast<long long>(size); };
    destination.write = [&](const void* buffer, std::size_t n) {
      out.append(static_cast<const char*>(buffer), n);
      return true;
    };
    const auto result = (pass % 2 == 0 ? static_cast<const EncryptorUtil::CSeed&>(seed) : seed256)
                            .DecryptFile(source, destination);
    std::uint64_t claimed = 0;
    for (int i = 0; i < 8 && static_cast<std::size_t>(i) < size; ++i)
      claimed |= static_cast<std::uint64_t>(data[i]) << (8 * i);
    if (out.size() > claimed) std::abort();
    if (result == EncryptorUtil::SeedFileResult::kOk &&
        (size < 8 || (size - 8) % 16 != 0 || (size - 8) / 16 != claimed / 16 + (claimed % 16 != 0) ||
         out.size() != claimed))
      std::abort();
  }
  return 0;
}
