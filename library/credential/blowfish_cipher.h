// CBlowfishCipher: the Blowfish block cipher (64-bit blocks, 16 rounds, keys
// of 1 to 56 bytes) in ECB, CBC or CFB mode over whole 8-byte blocks. Blocks
// are read and written as two big-endian 32-bit words.
//
// Wrong use (an empty key, a buffer that is not a non-zero multiple of 8
// bytes) throws std::invalid_argument with the texts "Incorrect key length"
// and "Incorrect buffer length"; the callers of the credential kit turn them
// into failures, so they never leave the library.
//
// An object keeps its key schedule and the running chain block: one caller at
// a time. Each Encrypt/Decrypt call starts its chain from the initial chain
// block given to the constructor.
#pragma once

#include <cstddef>
#include <cstdint>

class CBlowfishCipher {
 public:
  enum Mode { kEcb = 0, kCbc = 1, kCfb = 2 };

  static constexpr std::size_t kBlockBytes = 8;
  // Longer keys are cut to this many bytes.
  static constexpr std::size_t kMaxKeyBytes = 56;

  // chain: the initial chain block (8 bytes), or null for zeros.
  CBlowfishCipher(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* chain = nullptr);
  ~CBlowfishCipher();

  CBlowfishCipher(const CBlowfishCipher&) = delete;
  CBlowfishCipher& operator=(const CBlowfishCipher&) = delete;

  // in and out may be the same buffer.
  void Encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length, int mode = kEcb);
  void Decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t length, int mode = kEcb);

 private:
  std::uint32_t F(std::uint32_t x) const;
  void EncryptBlock(std::uint32_t& left, std::uint32_t& right) const;
  void DecryptBlock(std::uint32_t& left, std::uint32_t& right) const;
  void EncryptBytes(std::uint8_t block[kBlockBytes]) const;
  void DecryptBytes(std::uint8_t block[kBlockBytes]) const;

  std::uint8_t chain_[kBlockBytes];
  std::uint8_t initialChain_[kBlockBytes];
  std::uint32_t p_[18];
  std::uint32_t s_[4][256];
};
