#include "auxiliary/encryptor/seed_cipher.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "auxiliary/encryptor/encryptor_base64.h"

namespace EncryptorUtil {

namespace {

// The two S-boxes of SEED (RFC 4269, appendix A).
constexpr std::uint8_t kS1[256] = {
    0xa9, 0x85, 0xd6, 0xd3, 0x54, 0x1d, 0xac, 0x25, 0x5d, 0x43, 0x18, 0x1e, 0x51, 0xfc, 0xca, 0x63,
    0x28, 0x44, 0x20, 0x9d, 0xe0, 0xe2, 0xc8, 0x17, 0xa5, 0x8f, 0x03, 0x7b, 0xbb, 0x13, 0xd2, 0xee,
    0x70, 0x8c, 0x3f, 0xa8, 0x32, 0xdd, 0xf6, 0x74, 0xec, 0x95, 0x0b, 0x57, 0x5c, 0x5b, 0xbd, 0x01,
    0x24, 0x1c, 0x73, 0x98, 0x10, 0xcc, 0xf2, 0xd9, 0x2c, 0xe7, 0x72, 0x83, 0x9b, 0xd1, 0x86, 0xc9,
    0x60, 0x50, 0xa3, 0xeb, 0x0d, 0xb6, 0x9e, 0x4f, 0xb7, 0x5a, 0xc6, 0x78, 0xa6, 0x12, 0xaf, 0xd5,
    0x61, 0xc3, 0xb4, 0x41, 0x52, 0x7d, 0x8d, 0x08, 0x1f, 0x99, 0x00, 0x19, 0x04, 0x53, 0xf7, 0xe1,
    0xfd, 0x76, 0x2f, 0x27, 0xb0, 0x8b, 0x0e, 0xab, 0xa2, 0x6e, 0x93, 0x4d, 0x69, 0x7c, 0x09, 0x0a,
    0xbf, 0xef, 0xf3, 0xc5, 0x87, 0x14, 0xfe, 0x64, 0xde, 0x2e, 0x4b, 0x1a, 0x06, 0x21, 0x6b, 0x66,
    0x02, 0xf5, 0x92, 0x8a, 0x0c, 0xb3, 0x7e, 0xd0, 0x7a, 0x47, 0x96, 0xe5, 0x26, 0x80, 0xad, 0xdf,
    0xa1, 0x30, 0x37, 0xae, 0x36, 0x15, 0x22, 0x38, 0xf4, 0xa7, 0x45, 0x4c, 0x81, 0xe9, 0x84, 0x97,
    0x35, 0xcb, 0xce, 0x3c, 0x71, 0x11, 0xc7, 0x89, 0x75, 0xfb, 0xda, 0xf8, 0x94, 0x59, 0x82, 0xc4,
    0xff, 0x49, 0x39, 0x67, 0xc0, 0xcf, 0xd7, 0xb8, 0x0f, 0x8e, 0x42, 0x23, 0x91, 0x6c, 0xdb, 0xa4,
    0x34, 0xf1, 0x48, 0xc2, 0x6f, 0x3d, 0x2d, 0x40, 0xbe, 0x3e, 0xbc, 0xc1, 0xaa, 0xba, 0x4e, 0x55,
    0x3b, 0xdc, 0x68, 0x7f, 0x9c, 0xd8, 0x4a, 0x56, 0x77, 0xa0, 0xed, 0x46, 0xb5, 0x2b, 0x65, 0xfa,
    0xe3, 0xb9, 0xb1, 0x9f, 0x5e, 0xf9, 0xe6, 0xb2, 0x31, 0xea, 0x6d, 0x5f, 0xe4, 0xf0, 0xcd, 0x88,
    0x16, 0x3a, 0x58, 0xd4, 0x62, 0x29, 0x07, 0x33, 0xe8, 0x1b, 0x05, 0x79, 0x90, 0x6a, 0x2a, 0x9a,
};
constexpr std::uint8_t kS2[256] = {
    0x38, 0xe8, 0x2d, 0xa6, 0xcf, 0xde, 0xb3, 0xb8, 0xaf, 0x60, 0x55, 0xc7, 0x44, 0x6f, 0x6b, 0x5b,
    0xc3, 0x62, 0x33, 0xb5, 0x29, 0xa0, 0xe2, 0xa7, 0xd3, 0x91, 0x11, 0x06, 0x1c, 0xbc, 0x36, 0x4b,
    0xef, 0x88, 0x6c, 0xa8, 0x17, 0xc4, 0x16, 0xf4, 0xc2, 0x45, 0xe1, 0xd6, 0x3f, 0x3d, 0x8e, 0x98,
    0x28, 0x4e, 0xf6, 0x3e, 0xa5, 0xf9, 0x0d, 0xdf, 0xd8, 0x2b, 0x66, 0x7a, 0x27, 0x2f, 0xf1, 0x72,
    0x42, 0xd4, 0x41, 0xc0, 0x73, 0x67, 0xac, 0x8b, 0xf7, 0xad, 0x80, 0x1f, 0xca, 0x2c, 0xaa, 0x34,
    0xd2, 0x0b, 0xee, 0xe9, 0x5d, 0x94, 0x18, 0xf8, 0x57, 0xae, 0x08, 0xc5, 0x13, 0xcd, 0x86, 0xb9,
    0xff, 0x7d, 0xc1, 0x31, 0xf5, 0x8a, 0x6a, 0xb1, 0xd1, 0x20, 0xd7, 0x02, 0x22, 0x04, 0x68, 0x71,
    0x07, 0xdb, 0x9d, 0x99, 0x61, 0xbe, 0xe6, 0x59, 0xdd, 0x51, 0x90, 0xdc, 0x9a, 0xa3, 0xab, 0xd0,
    0x81, 0x0f, 0x47, 0x1a, 0xe3, 0xec, 0x8d, 0xbf, 0x96, 0x7b, 0x5c, 0xa2, 0xa1, 0x63, 0x23, 0x4d,
    0xc8, 0x9e, 0x9c, 0x3a, 0x0c, 0x2e, 0xba, 0x6e, 0x9f, 0x5a, 0xf2, 0x92, 0xf3, 0x49, 0x78, 0xcc,
    0x15, 0xfb, 0x70, 0x75, 0x7f, 0x35, 0x10, 0x03, 0x64, 0x6d, 0xc6, 0x74, 0xd5, 0xb4, 0xea, 0x09,
    0x76, 0x19, 0xfe, 0x40, 0x12, 0xe0, 0xbd, 0x05, 0xfa, 0x01, 0xf0, 0x2a, 0x5e, 0xa9, 0x56, 0x43,
    0x85, 0x14, 0x89, 0x9b, 0xb0, 0xe5, 0x48, 0x79, 0x97, 0xfc, 0x1e, 0x82, 0x21, 0x8c, 0x1b, 0x5f,
    0x77, 0x54, 0xb2, 0x1d, 0x25, 0x4f, 0x00, 0x46, 0xed, 0x58, 0x52, 0xeb, 0x7e, 0xda, 0xc9, 0xfd,
    0x30, 0x95, 0x65, 0x3c, 0xb6, 0xe4, 0xbb, 0x7c, 0x0e, 0x50, 0x39, 0x26, 0x32, 0x84, 0x69, 0x93,
    0x37, 0xe7, 0x24, 0xa4, 0xcb, 0x53, 0x0a, 0x87, 0xd9, 0x4c, 0x83, 0x8f, 0xce, 0x3b, 0x4a, 0xb7,
};

// The four G tables SS0..SS3: input byte i (X0 the least significant) goes
// through S1 (even i) or S2 (odd i) and is spread over the four output bytes
// by the masks m0..m3 in the rotation that G gives that byte.
struct GTables {
  std::uint32_t ss[4][256];
};

constexpr GTables MakeGTables() {
  constexpr std::uint8_t masks[4] = {0xfc, 0xf3, 0xcf, 0x3f};
  GTables t{};
  for (int i = 0; i < 4; ++i) {
    for (int v = 0; v < 256; ++v) {
      const std::uint8_t y = (i % 2 == 0) ? kS1[v] : kS2[v];
      std::uint32_t word = 0;
      for (int j = 0; j < 4; ++j) word |= static_cast<std::uint32_t>(y & masks[(i + j) % 4]) << (8 * j);
      t.ss[i][v] = word;
    }
  }
  return t;
}

constexpr GTables kG = MakeGTables();

inline std::uint32_t G(std::uint32_t x) {
  return kG.ss[0][x & 0xff] ^ kG.ss[1][(x >> 8) & 0xff] ^ kG.ss[2][(x >> 16) & 0xff] ^ kG.ss[3][x >> 24];
}

// KC(i): the golden-ratio constant rotated left by i bits.
constexpr std::uint32_t KC(int i) {
  constexpr std::uint32_t kc0 = 0x9e3779b9u;
  return i == 0 ? kc0 : ((kc0 << i) | (kc0 >> (32 - i)));
}

inline std::uint32_t LoadBe(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

inline void StoreBe(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// One round: L ^= F(R, K).
inline void Round(std::uint32_t& l0, std::uint32_t& l1, std::uint32_t r0, std::uint32_t r1, const std::uint32_t* k) {
  std::uint32_t p = r0 ^ k[0];
  std::uint32_t q = r1 ^ k[1];
  q = G(q ^ p);
  p = G(p + q);
  q = G(q + p);
  p += q;
  l0 ^= p;
  l1 ^= q;
}

// The Feistel walk over rounds pairs of round keys; step +2 from the first
// pair encrypts, step -2 from the last pair decrypts. Rounds are taken two at
// a time, so the halves change places without copies; the count is even.
template <int Rounds>
inline void Walk(std::uint8_t* block, const std::uint32_t* roundKeys, bool decrypt) {
  std::uint32_t l0 = LoadBe(block), l1 = LoadBe(block + 4), r0 = LoadBe(block + 8), r1 = LoadBe(block + 12);
  const std::uint32_t* k = decrypt ? roundKeys + 2 * (Rounds - 1) : roundKeys;
  const std::ptrdiff_t step = decrypt ? -2 : 2;
#pragma GCC unroll 12
  for (int i = 0; i < Rounds; i += 2) {
    Round(l0, l1, r0, r1, k);
    k += step;
    Round(r0, r1, l0, l1, k);
    k += step;
  }
  // After an even number of rounds the last exchange is undone: the block
  // is R, L as the walk left it.
  StoreBe(block, r0);
  StoreBe(block + 4, r1);
  StoreBe(block + 8, l0);
  StoreBe(block + 12, l1);
}

constexpr std::size_t kFilePiece = 65536;  // 4096 blocks

}  // namespace

CSeed::CSeed(const std::uint8_t key[kKeyBytes]) { CSeed::KeySchedule(roundKeys_.data(), key); }

CSeed::~CSeed() { OPENSSL_cleanse(roundKeys_.data(), sizeof roundKeys_); }

void CSeed::EncryptBlock(std::uint8_t* block, const std::uint32_t* roundKeys) const {
  Walk<16>(block, roundKeys, false);
}

void CSeed::DecryptBlock(std::uint8_t* block, const std::uint32_t* roundKeys) const {
  Walk<16>(block, roundKeys, true);
}

void CSeed::KeySchedule(std::uint32_t* roundKeys, const std::uint8_t* key) const {
  std::uint32_t w0 = LoadBe(key), w1 = LoadBe(key + 4), w2 = LoadBe(key + 8), w3 = LoadBe(key + 12);
  for (int i = 0; i < 16; ++i) {
    roundKeys[2 * i] = G(w0 + w2 - KC(i));
    roundKeys[2 * i + 1] = G(w1 - w3 + KC(i));
    if (i % 2 == 0) {  // after an odd round (1, 3, ...): W0 || W1 right by 8
      const std::uint32_t t = w0;
      w0 = (w0 >> 8) | (w1 << 24);
      w1 = (w1 >> 8) | (t << 24);
    } else {  // after an even round: W2 || W3 left by 8
      const std::uint32_t t = w2;
      w2 = (w2 << 8) | (w3 >> 24);
      w3 = (w3 << 8) | (t >> 24);
    }
  }
}

std::string CSeed::EncryptString(std::u16string_view text) const {
  const std::size_t bytes = 2 * text.size();
  std::vector<std::uint8_t> buffer((bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    buffer[2 * i] = static_cast<std::uint8_t>(text[i]);
    buffer[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  for (std::size_t at = 0; at < buffer.size(); at += kBlockBytes) Encrypt(buffer.data() + at);
  std::string result = Base64Encode(buffer.data(), buffer.size());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return result;
}

std::u16string CSeed::DecryptString(std::string_view base64) const {
  std::vector<std::uint8_t> buffer = Base64Decode(base64);
  const std::size_t whole = buffer.size() / kBlockBytes * kBlockBytes;
  for (std::size_t at = 0; at < whole; at += kBlockBytes) Decrypt(buffer.data() + at);
  buffer.push_back(0);
  buffer.push_back(0);
  std::u16string text;
  for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return text;
}

bool CSeed::EncryptFile(const SeedFileIo& source, const SeedFileIo& destination) const {
  const long long size = source.size ? source.size() : -1;
  if (size < 0) return false;
  std::uint8_t header[8];
  for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i));
  if (!destination.write(header, sizeof header)) return false;
  std::vector<std::uint8_t> buffer(kFilePiece);
  std::uint64_t total = 0;
  bool ok = true;
  for (;;) {
    // Fill the piece: only the last piece of the file may be short.
    std::size_t have = 0;
    while (have < buffer.size()) {
      const long long n = source.read(buffer.data() + have, buffer.size() - have);
      if (n < 0) ok = false;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (!ok || have == 0) break;
    total += have;
    const std::size_t blocks = (have + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    std::memset(buffer.data() + have, 0, blocks - have);
    for (std::size_t at = 0; at < blocks; at += kBlockBytes) Encrypt(buffer.data() + at);
    if (!destination.write(buffer.data(), blocks)) {
      ok = false;
      break;
    }
    if (have < buffer.size()) break;
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  // A file that changed size while it was read does not match its header.
  return ok && total == static_cast<std::uint64_t>(size);
}

SeedFileResult CSeed::DecryptFile(const SeedFileIo& source, const SeedFileIo& destination) const {
  std::uint8_t header[8];
  std::size_t got = 0;
  while (got < sizeof header) {
    const long long n = source.read(header + got, sizeof header - got);
    if (n < 0) return SeedFileResult::kReadFailed;
    if (n == 0) return SeedFileResult::kDamaged;
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(header[i]) << (8 * i);
  const std::uint64_t blocksNeeded = size / kBlockBytes + (size % kBlockBytes != 0 ? 1 : 0);
  // When the source can tell its size, a header that does not match it is
  // refused before anything is written.
  if (source.size) {
    const long long total = source.size();
    if (total >= 8 && (static_cast<std::uint64_t>(total - 8) % kBlockBytes != 0 ||
                       static_cast<std::uint64_t>(total - 8) / kBlockBytes != blocksNeeded))
      return SeedFileResult::kDamaged;
  }
  std::vector<std::uint8_t> buffer(kFilePiece);
  std::uint64_t blocksRead = 0, remaining = size;
  SeedFileResult result = SeedFileResult::kOk;
  for (;;) {
    std::size_t have = 0;
    while (have < buffer.size()) {
      const long long n = source.read(buffer.data() + have, buffer.size() - have);
      if (n < 0) result = SeedFileResult::kReadFailed;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (result != SeedFileResult::kOk || have == 0) break;
    if (have % kBlockBytes != 0 || blocksRead + have / kBlockBytes > blocksNeeded) {
      result = SeedFileResult::kDamaged;
      break;
    }
    blocksRead += have / kBlockBytes;
    for (std::size_t at = 0; at < have; at += kBlockBytes) Decrypt(buffer.data() + at);
    // The zero bytes that completed the last block fall away.
    const std::size_t keep = remaining < have ? static_cast<std::size_t>(remaining) : have;
    if (keep > 0 && !destination.write(buffer.data(), keep)) {
      result = SeedFileResult::kWriteFailed;
      break;
    }
    remaining -= keep;
    if (have < buffer.size()) break;
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (result == SeedFileResult::kOk && blocksRead != blocksNeeded) result = SeedFileResult::kDamaged;
  return result;
}

CSeed256::CSeed256(const std::uint8_t key[kKeyBytes]) { CSeed256::KeySchedule(roundKeys256_.data(), key); }

CSeed256::~CSeed256() { OPENSSL_cleanse(roundKeys256_.data(), sizeof roundKeys256_); }

void CSeed256::EncryptBlock(std::uint8_t* block, const std::uint32_t* roundKeys) const {
  Walk<24>(block, roundKeys, false);
}

void CSeed256::DecryptBlock(std::uint8_t* block, const std::uint32_t* roundKeys) const {
  Walk<24>(block, roundKeys, true);
}

void CSeed256::KeySchedule(std::uint32_t* roundKeys, const std::uint8_t* key) const {
  std::uint32_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = LoadBe(key + 4 * i);
  constexpr int kShift[3] = {9, 11, 12};
  for (int round = 1; round <= 24; ++round) {
    if (round >= 2) {
      const int s = kShift[((round - 2) / 2) % 3];
      if (round % 2 == 0) {  // W0 || W1 || W2 || W3 right by s
        const std::uint32_t a = w[0], b = w[1], c = w[2], d = w[3];
        w[0] = (a >> s) | (d << (32 - s));
        w[1] = (b >> s) | (a << (32 - s));
        w[2] = (c >> s) | (b << (32 - s));
        w[3] = (d >> s) | (c << (32 - s));
      } else {  // W4 || W5 || W6 || W7 left by s
        const std::uint32_t a = w[4], b = w[5], c = w[6], d = w[7];
        w[4] = (a << s) | (b >> (32 - s));
        w[5] = (b << s) | (c >> (32 - s));
        w[6] = (c << s) | (d >> (32 - s));
        w[7] = (d << s) | (a >> (32 - s));
      }
    }
    const std::uint32_t kc = KC(round - 1);
    const std::uint32_t t0 = (((w[0] + w[2]) ^ w[4]) - w[5]) ^ kc;
    const std::uint32_t t1 = (((w[1] - w[3]) ^ w[6]) + w[7]) ^ kc;
    roundKeys[2 * (round - 1)] = G(t0);
    roundKeys[2 * (round - 1) + 1] = G(t1);
  }
  OPENSSL_cleanse(w, sizeof w);
}

}  // namespace EncryptorUtil
