// The SEED block ciphers of the Encryptor object: CSeed (128-bit key, 16
// rounds, the cipher of RFC 4269) and CSeed256 (256-bit key, 24 rounds, the
// same round function with a longer key schedule), each with the text and
// file forms that pages store:
// - text: the UTF-16LE code units, zero bytes up to a whole block, every
//   block encrypted by itself (ECB), written in Base64;
// - file: the plain size as 8 bytes little-endian, then the plain bytes in
//   ECB blocks, the last one completed with zero bytes.
//
// SEED has no integrity check: a wrong key gives other text or other bytes,
// never a failure. The file reader does check its size field against the
// bytes that are really there.
//
// A cipher object holds its round keys (wiped on destruction) and nothing
// else; its const operations may run on several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace EncryptorUtil {

// Where the file forms read and write: read gives the count read (0 at the
// end, -1 on failure), write answers true when every byte was written, size
// gives the whole file's size (-1 when unknown; may be left empty).
struct SeedFileIo {
  std::function<long long(void* data, std::size_t size)> read;
  std::function<bool(const void* data, std::size_t size)> write;
  std::function<long long()> size;
};

// How a file decryption ended.
enum class SeedFileResult {
  kOk,
  kReadFailed,   // the source could not be read
  kWriteFailed,  // the destination could not be written
  kDamaged,      // no 8-byte header, or the encrypted bytes do not match its size
};

class CSeed {
 public:
  static constexpr std::size_t kKeyBytes = 16;
  static constexpr std::size_t kBlockBytes = 16;

  explicit CSeed(const std::uint8_t key[kKeyBytes]);
  virtual ~CSeed();
  CSeed(const CSeed&) = delete;
  CSeed& operator=(const CSeed&) = delete;

  // One 16-byte block in place, with the given round keys (two per round).
  virtual void EncryptBlock(std::uint8_t* block, const std::uint32_t* roundKeys) const;
  virtual void DecryptBlock(std::uint8_t* block, const std::uint32_t* roundKeys) const;
  // Fills the round keys from the key bytes.
  virtual void KeySchedule(std::uint32_t* roundKeys, const std::uint8_t* key) const;

  // The object's own block operations.
  void Encrypt(std::uint8_t* block) const { EncryptBlock(block, RoundKeys()); }
  void Decrypt(std::uint8_t* block) const { DecryptBlock(block, RoundKeys()); }

  // The Base64 text form of text.
  std::string EncryptString(std::u16string_view text) const;
  // The text of a Base64 text form (characters outside the alphabet are
  // skipped, a NUL ends it): every whole block decrypted, read up to the
  // first zero unit.
  std::u16string DecryptString(std::string_view base64) const;

  // The file forms; the source is read from its start, the destination
  // written from its start. EncryptFile needs the source's size (header)
  // and fails when the source cannot be read whole or changes size.
  bool EncryptFile(const SeedFileIo& source, const SeedFileIo& destination) const;
  SeedFileResult DecryptFile(const SeedFileIo& source, const SeedFileIo& destination) const;

 protected:
  // For CSeed256, which keeps round keys of its own.
  CSeed() = default;
  virtual const std::uint32_t* RoundKeys() const { return roundKeys_.data(); }

 private:
  std::array<std::uint32_t, 32> roundKeys_{};
};

class CSeed256 : public CSeed {
 public:
  static constexpr std::size_t kKeyBytes = 32;

  explicit CSeed256(const std::uint8_t key[kKeyBytes]);
  ~CSeed256() override;

  void EncryptBlock(std::uint8_t* block, const std::uint32_t* roundKeys) const override;
  void DecryptBlock(std::uint8_t* block, const std::uint32_t* roundKeys) const override;
  void KeySchedule(std::uint32_t* roundKeys, const std::uint8_t* key) const override;

 protected:
  const std::uint32_t* RoundKeys() const override { return roundKeys256_.data(); }

 private:
  std::array<std::uint32_t, 48> roundKeys256_{};
};

}  // namespace EncryptorUtil
