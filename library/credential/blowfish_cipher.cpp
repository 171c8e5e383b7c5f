/*
 * Key setup first mixes the key into the P array and then encrypts a running block, starting from
 * zeros, over and over to replace every P entry and then every S entry, so the whole schedule
 * depends on the key. EncryptBlock and DecryptBlock run the rounds over two 32-bit halves, taking
 * the P array in opposite orders. EncryptBytes and DecryptBytes wrap them with big-endian loading
 * and storing. Encrypt and Decrypt reset chain_ from initialChain_ on each call and then walk the
 * buffer block by block in the chosen mode, so one call never continues another's chain.
 */
#include "library/credential/blowfish_cipher.h"

#include <cstring>
#include <stdexcept>

#include "library/credential/blowfish_tables.h"

namespace {

// Byte 0 is the most significant, so the bytes 01 02 03 04 load as 0x01020304; StoreBigEndian
// writes them back in the same order.
std::uint32_t LoadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void StoreBigEndian(std::uint32_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Zero and partial blocks are rejected before any byte is written: 16 bytes pass, while 12 and 0
// throw.
void CheckLength(std::size_t length) {
  if (length == 0 || length % CBlowfishCipher::kBlockBytes != 0) throw std::invalid_argument("Incorrect buffer length");
}

}  // namespace

CBlowfishCipher::CBlowfishCipher(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* chain) {
  if (key == nullptr || keyLength == 0) throw std::invalid_argument("Incorrect key length");
  // Only the first 56 bytes take part, so bytes beyond them have no effect on the schedule.
  if (keyLength > kMaxKeyBytes) keyLength = kMaxKeyBytes;
  if (chain != nullptr) {
    std::memcpy(initialChain_, chain, kBlockBytes);
  } else {
    std::memset(initialChain_, 0, kBlockBytes);
  }
  std::memcpy(chain_, initialChain_, kBlockBytes);
  std::memcpy(s_, blowfish_tables::kInitialS, sizeof s_);
  // k wraps round the key, so a 3-byte key ABC fills the 72 bytes of the 18 words as ABCABC...;
  // each word takes four bytes, with the first byte highest.
  std::size_t k = 0;
  for (int i = 0; i < 18; ++i) {
    std::uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      word = (word << 8) | key[k];
      k = (k + 1) % keyLength;
    }
    p_[i] = blowfish_tables::kInitialP[i] ^ word;
  }
  // left and right carry on from one encryption to the next, so each pair written is the
  // encryption of the previous pair under the P entries already replaced.
  std::uint32_t left = 0, right = 0;
  for (int i = 0; i < 18; i += 2) {
    EncryptBlock(left, right);
    p_[i] = left;
    p_[i + 1] = right;
  }
  // The 4 boxes of 128 pairs continue the same chain after the 9 P pairs, for 521 block
  // encryptions in all.
  for (auto& box : s_) {
    for (int i = 0; i < 256; i += 2) {
      EncryptBlock(left, right);
      box[i] = left;
      box[i + 1] = right;
    }
  }
}

CBlowfishCipher::~CBlowfishCipher() {
  // The schedule is derived from the key: it does not outlive the object.
  volatile std::uint8_t* p = reinterpret_cast<volatile std::uint8_t*>(p_);
  for (std::size_t i = 0; i < sizeof p_; ++i) p[i] = 0;
  volatile std::uint8_t* s = reinterpret_cast<volatile std::uint8_t*>(s_);
  for (std::size_t i = 0; i < sizeof s_; ++i) s[i] = 0;
}

// The top byte of x indexes box 0 and the lowest byte indexes box 3; F is never inverted, so
// decryption uses it unchanged.
std::uint32_t CBlowfishCipher::F(std::uint32_t x) const {
  return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
}

void CBlowfishCipher::EncryptBlock(std::uint32_t& left, std::uint32_t& right) const {
  std::uint32_t l = left, r = right;
  // Each pass runs two rounds. Returning r as left and l as right undoes the last swap of the
  // halves.
  for (int i = 0; i < 16; i += 2) {
    l ^= p_[i];
    r ^= F(l);
    r ^= p_[i + 1];
    l ^= F(r);
  }
  l ^= p_[16];
  r ^= p_[17];
  left = r;
  right = l;
}

void CBlowfishCipher::DecryptBlock(std::uint32_t& left, std::uint32_t& right) const {
  std::uint32_t l = left, r = right;
  // DecryptBlock has the same round shape as EncryptBlock but takes P entries 17 down to 2 and
  // then 1 and 0, so it inverts EncryptBlock.
  for (int i = 17; i > 1; i -= 2) {
    l ^= p_[i];
    r ^= F(l);
    r ^= p_[i - 1];
    l ^= F(r);
  }
  l ^= p_[1];
  r ^= p_[0];
  left = r;
  right = l;
}

void CBlowfishCipher::EncryptBytes(std::uint8_t block[kBlockBytes]) const {
  std::uint32_t l = LoadBigEndian(block), r = LoadBigEndian(block + 4);
  EncryptBlock(l, r);
  StoreBigEndian(l, block);
  StoreBigEndian(r, block + 4);
}

void CBlowfishCipher::DecryptBytes(std::uint8_t block[kBlockBytes]) const {
  std::uint32_t l = LoadBigEndian(block), r = LoadBigEndian(block + 4);
  DecryptBlock(l, r);
  StoreBigEndian(l, block);
  StoreBigEndian(r, block + 4);
}

void CBlowfishCipher::Encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length, int mode) {
  CheckLength(length);
  // Because the chain is reset here, encrypting the same buffer twice gives the same output.
  std::memcpy(chain_, initialChain_, kBlockBytes);
  for (std::size_t off = 0; off < length; off += kBlockBytes) {
    std::uint8_t block[kBlockBytes];
    switch (mode) {
      // The plaintext is xored with the previous cipher block (the initial chain for the first
      // block) before it is encrypted, and the result becomes the next chain.
      case kCbc:
        for (std::size_t i = 0; i < kBlockBytes; ++i) block[i] = in[off + i] ^ chain_[i];
        EncryptBytes(block);
        std::memcpy(chain_, block, kBlockBytes);
        break;
      // The chain is encrypted and then xored with the plaintext. Only the cipher's encryption
      // direction is used, so Decrypt's CFB branch also calls EncryptBytes.
      case kCfb:
        std::memcpy(block, chain_, kBlockBytes);
        EncryptBytes(block);
        for (std::size_t i = 0; i < kBlockBytes; ++i) block[i] ^= in[off + i];
        std::memcpy(chain_, block, kBlockBytes);
        break;
      // Any mode value other than kCbc or kCfb encrypts each block on its own.
      default:
        std::memcpy(block, in + off, kBlockBytes);
        EncryptBytes(block);
        break;
    }
    std::memcpy(out + off, block, kBlockBytes);
  }
}

void CBlowfishCipher::Decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length, int mode) {
  CheckLength(length);
  std::memcpy(chain_, initialChain_, kBlockBytes);
  for (std::size_t off = 0; off < length; off += kBlockBytes) {
    std::uint8_t cipher[kBlockBytes], block[kBlockBytes];
    // The cipher block is copied before out is written, because in and out may be the same buffer
    // and the next chain needs the cipher text.
    std::memcpy(cipher, in + off, kBlockBytes);
    switch (mode) {
      case kCbc:
        std::memcpy(block, cipher, kBlockBytes);
        DecryptBytes(block);
        for (std::size_t i = 0; i < kBlockBytes; ++i) block[i] ^= chain_[i];
        std::memcpy(chain_, cipher, kBlockBytes);
        break;
      case kCfb:
        std::memcpy(block, chain_, kBlockBytes);
        EncryptBytes(block);
        for (std::size_t i = 0; i < kBlockBytes; ++i) block[i] ^= cipher[i];
        std::memcpy(chain_, cipher, kBlockBytes);
        break;
      default:
        std::memcpy(block, cipher, kBlockBytes);
        DecryptBytes(block);
        break;
    }
    std::memcpy(out + off, block, kBlockBytes);
  }
}
