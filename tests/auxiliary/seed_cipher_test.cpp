// SEED ciphers: the RFC 4269 vectors, OpenSSL's legacy provider on random
// keys and blocks, 256-bit SEED against an independent model, and the text
// and file forms with their edge cases.
#include "auxiliary/encryptor/seed_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "auxiliary/encryptor/encryptor_base64.h"
#include "tests/auxiliary/encryptor_test_support.h"

namespace {

using EncryptorUtil::CSeed;
using EncryptorUtil::CSeed256;
using EncryptorUtil::SeedFileIo;
using EncryptorUtil::SeedFileResult;
using upload_test::RunCommand;
using encryptor_test::Hex;
using encryptor_test::Peer;
using encryptor_test::Trim;
using encryptor_test::Unhex;

// Draws n bytes from the generator and keeps only the low byte of each 32-bit draw. Each test
// seeds its generator with a fixed number, so every run sees the same keys and blocks and any
// mismatch can be reproduced.
std::vector<std::uint8_t> RandomBytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// One key object serves both directions. The block is encrypted in place and compared with the
// vector, then decrypted in place and compared with the plaintext, so Decrypt is checked against
// Encrypt's own output.
TEST(SeedCipher, ReproducesTheRfc4269Vectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f", "5ebac6e0054e166819aff1cc6d346cdb"},
      {"000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000", "c11f22f20140505084483597e4370f43"},
      {"4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d", "ee54d13ebcae706d226bc3142cd40d4a"},
      {"28dbc3bc49ffd87dcfa509b11d422be7", "b41e6be2eba84a148e2eed84593c5ec7", "9b9b7bfcd1813cb95d0b3618f40f5122"},
  };
  for (const Case& c : cases) {
    const CSeed seed(Unhex(c.key).data());
    std::vector<std::uint8_t> block = Unhex(c.plain);
    seed.Encrypt(block.data());
    EXPECT_EQ(Hex(block.data(), 16), c.cipher) << c.key;
    seed.Decrypt(block.data());
    EXPECT_EQ(Hex(block.data(), 16), c.plain) << c.key;
  }
}

// Each round writes 64 random blocks to a file and has openssl encrypt them as SEED-ECB without
// padding. od and tr turn the output into one unbroken lowercase hex string, the form Hex gives,
// so the two can be compared as text.
TEST(SeedCipher, MatchesOpenSslLegacyProviderOnRandomKeysAndBlocks) {
  std::mt19937 rng(4269);
  upload_test::TempFolder dir;
  for (int round = 0; round < 4; ++round) {
    const auto key = RandomBytes(rng, 16);
    const auto data = RandomBytes(rng, 16 * 64);  // every S-box entry is met many times
    const std::string in = dir.path() + "/plain.bin";
    upload_test::WriteFileBytes(in, std::string(data.begin(), data.end()));
    const std::string peer = RunCommand("openssl enc -provider legacy -provider default -seed-ecb -nopad -K " +
                                        Hex(key.data(), 16) + " -in " + in + " | od -An -v -tx1 | tr -d ' \\n'");
    // An empty string means openssl wrote nothing. The round stops here with that message rather
    // than reporting a mismatch against an empty string.
    ASSERT_FALSE(peer.empty()) << "openssl's legacy provider is needed for this test";
    const CSeed seed(key.data());
    std::vector<std::uint8_t> ours = data;
    // In ECB each 16-byte block is encrypted on its own. Stepping by 16 and encrypting in place
    // therefore matches openssl byte for byte. The data is 1,024 bytes, a whole number of blocks,
    // so no tail is left.
    for (std::size_t at = 0; at < ours.size(); at += 16) seed.Encrypt(ours.data() + at);
    EXPECT_EQ(Hex(ours.data(), ours.size()), peer);
  }
}

// 256-bit SEED has no openssl reference, so Peer runs an outside model. A second object built from
// the same key must give the same block, showing the result depends on the key alone and not on
// earlier calls. Decrypt must then restore the original block.
TEST(SeedCipher, Seed256MatchesAnIndependentModelAndRoundTrips) {
  std::mt19937 rng(256);
  for (int round = 0; round < 3; ++round) {
    const auto key = RandomBytes(rng, 32);
    const auto block = RandomBytes(rng, 16);
    const std::string model = Peer("seed256 " + Hex(key.data(), 32) + " " + Hex(block.data(), 16));
    const CSeed256 seed(key.data());
    std::vector<std::uint8_t> ours = block;
    seed.Encrypt(ours.data());
    EXPECT_EQ(Hex(ours.data(), 16), model);
    const CSeed256 again(key.data());
    std::vector<std::uint8_t> twice = block;
    again.Encrypt(twice.data());
    EXPECT_EQ(twice, ours);
    seed.Decrypt(ours.data());
    EXPECT_EQ(ours, block);
  }
  // Through the base class, the 24-round form is used.
  const std::vector<std::uint8_t> key(32, 0x5a);
  const std::vector<std::uint8_t> block(16, 1);
  const CSeed256 seed256(key.data());
  // Encrypt is called through a CSeed reference on a CSeed256 object. The output must still equal
  // the model's 256-bit result, not whatever the base form would make of the same key bytes.
  const CSeed& base = seed256;
  std::vector<std::uint8_t> viaBase = block;
  base.Encrypt(viaBase.data());
  EXPECT_EQ(Hex(viaBase.data(), 16),
            Peer("seed256 " + Hex(key.data(), 32) + " " + Hex(block.data(), 16)));
}

// A file in memory for the file forms.
struct MemoryFile {
  std::string bytes;
  // The read position. Reads advance it, but writes always append no matter where it stands. One
  // object can therefore be written first and read back once at is reset.
  std::size_t at = 0;
  // When false, io.size is left unset. This stands for a source whose length cannot be asked, so
  // DecryptFile must rely only on the header and the bytes it actually reads.
  bool knowsSize = true;
  SeedFileIo Io() {
    SeedFileIo io;
    io.read = [this](void* data, std::size_t size) -> long long {
      // Copies at most what is left and returns 0 at the end, which is the end-of-file signal. at
      // only grows by n, so bytes.size() - at never goes below zero.
      const std::size_t n = std::min(size, bytes.size() - at);
      std::memcpy(data, bytes.data() + at, n);
      at += n;
      return static_cast<long long>(n);
    };
    io.write = [this](const void* data, std::size_t size) {
      bytes.append(static_cast<const char*>(data), size);
      return true;
    };
    if (knowsSize) io.size = [this] { return static_cast<long long>(bytes.size()); };
    return io;
  }
};

TEST(SeedCipher, TextFormMatchesOpenSslAndKeepsItsEdges) {
  const std::vector<std::uint8_t> key = Unhex("28dbc3bc49ffd87dcfa509b11d422be7");
  const CSeed seed(key.data());
  EXPECT_EQ(seed.EncryptString(u""), "");
  EXPECT_EQ(seed.DecryptString(""), u"");
  const std::string eight = seed.EncryptString(u"12345678");
  // Eight UTF-16 code units are 16 bytes, exactly one block. Base64 of 16 bytes takes ceil(16/3)*4
  // = 24 characters.
  EXPECT_EQ(eight.size(), 24u);
  EXPECT_EQ(seed.DecryptString(eight), u"12345678");
  const std::string seven = seed.EncryptString(u"\uc548\ub155abcde");
  // Seven code units make 14 bytes. Zeros complete them to one 16-byte block, so the Base64 is
  // again 24 characters long.
  EXPECT_EQ(seven.size(), 24u);
  EXPECT_EQ(seed.DecryptString(seven), u"\uc548\ub155abcde");
  // A text ending in U+0000 cannot be told from its completion.
  EXPECT_EQ(seed.DecryptString(seed.EncryptString(std::u16string(u"ab\0", 3))), u"ab");
  // Blanks and line breaks inside the Base64 text are skipped.
  EXPECT_EQ(seed.DecryptString(eight.substr(0, 10) + " \r\n" + eight.substr(10)), u"12345678");

  // The bytes are the zero-completed UTF-16LE text in ECB blocks, as
  // OpenSSL's SEED-ECB without padding makes them.
  upload_test::TempFolder dir;
  const std::u16string text = u"SEED text form: \uD55C\uAE00 and more";
  std::string plain;
  for (char16_t c : text) {
    plain.push_back(static_cast<char>(c & 0xff));
    plain.push_back(static_cast<char>(c >> 8));
  }
  // Rounds the UTF-16LE bytes up to a multiple of 16 with zero bytes. This text has 27 code units,
  // or 54 bytes, which become (54+15)/16*16 = 64.
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  upload_test::WriteFileBytes(dir / "plain", plain);
  // base64 -w0 writes one unbroken line. Trim drops the surrounding whitespace of the command
  // output so it compares equal to EncryptString's text.
  const std::string peer = Trim(RunCommand("openssl enc -provider legacy -provider default -seed-ecb -nopad -K " +
                                           Hex(key.data(), 16) + " -in " + (dir / "plain") + " | base64 -w0"));
  EXPECT_EQ(seed.EncryptString(text), peer);
}

TEST(SeedCipher, FileFormSizesAndRoundTrips) {
  std::mt19937 rng(7);
  const auto key = RandomBytes(rng, 16);
  const CSeed seed(key.data());
  // The sizes cover an empty file, a single partial block, an exact multiple of the block size,
  // and a 17-byte tail past it.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65536 + 17}}) {
    const auto data = RandomBytes(rng, size);
    MemoryFile source{std::string(data.begin(), data.end())}, cipher, back;
    ASSERT_TRUE(seed.EncryptFile(source.Io(), cipher.Io()));
    // The output is an 8-byte header followed by the data rounded up to whole blocks. Size 1 gives
    // 8 + 16 = 24 bytes; size 65,553 gives 8 + 65,568.
    EXPECT_EQ(cipher.bytes.size(), 8 + (size + 15) / 16 * 16) << size;
    // The first header byte is the low byte of the plain size, so the size is stored low byte
    // first. For 65,536 that byte is 0.
    EXPECT_EQ(static_cast<unsigned char>(cipher.bytes[0]), size & 0xff);
    ASSERT_EQ(seed.DecryptFile(cipher.Io(), back.Io()), SeedFileResult::kOk);
    EXPECT_EQ(back.bytes, source.bytes) << size;
    // A wrong key gives a file of the stored size with other bytes.
    const auto otherKey = RandomBytes(rng, 16);
    MemoryFile wrong;
    // DecryptFile read cipher to its end. Resetting the position lets the same cipher bytes be
    // read again with the other key.
    cipher.at = 0;
    ASSERT_EQ(CSeed(otherKey.data()).DecryptFile(cipher.Io(), wrong.Io()), SeedFileResult::kOk);
    // The header is still read as the size, because decryption cannot tell the key is wrong. The
    // output is cut to that stored length.
    EXPECT_EQ(wrong.bytes.size(), size);
    if (size > 0) {
      EXPECT_NE(wrong.bytes, source.bytes);
    }
  }
}

TEST(SeedCipher, FileHeaderIsCheckedAgainstTheBytesThatAreThere) {
  const std::vector<std::uint8_t> key(16, 3);
  const CSeed seed(key.data());
  MemoryFile source{std::string(100, 'x')}, cipher;
  ASSERT_TRUE(seed.EncryptFile(source.Io(), cipher.Io()));
  auto decrypt = [&](std::string bytes, bool knowsSize) {
    MemoryFile in{std::move(bytes)}, out;
    in.knowsSize = knowsSize;
    const SeedFileResult r = seed.DecryptFile(in.Io(), out.Io());
    return std::make_pair(r, out.bytes.size());
  };
  // Each damaged form must be caught both when the source can report its size and when the
  // decryptor only learns it by reading.
  for (const bool knowsSize : {true, false}) {
    std::string bigger = cipher.bytes;
    // Byte 1 is the second-lowest size byte, so 0x10 there adds 16*256 = 4,096 to 100. Only the
    // seven blocks of a 100-byte file follow.
    bigger[1] = 0x10;  // claims 4,196 bytes
    EXPECT_EQ(decrypt(bigger, knowsSize).first, SeedFileResult::kDamaged);
    std::string huge = cipher.bytes;
    // Eight 0xff bytes claim a size no file can have. Rounding it up to whole blocks would wrap
    // around, and the result must still be kDamaged.
    for (int i = 0; i < 8; ++i) huge[i] = '\xff';
    EXPECT_EQ(decrypt(huge, knowsSize).first, SeedFileResult::kDamaged);
    std::string smaller = cipher.bytes;
    smaller[0] = 10;  // one block, but seven are there
    EXPECT_EQ(decrypt(smaller, knowsSize).first, SeedFileResult::kDamaged);
    // Dropping 3 bytes leaves a partial last block. The 5-byte case below is shorter than the
    // header itself.
    EXPECT_EQ(decrypt(cipher.bytes.substr(0, cipher.bytes.size() - 3), knowsSize).first, SeedFileResult::kDamaged);
    EXPECT_EQ(decrypt(cipher.bytes.substr(0, 5), knowsSize).first, SeedFileResult::kDamaged);
    EXPECT_EQ(decrypt(cipher.bytes, knowsSize), std::make_pair(SeedFileResult::kOk, std::size_t{100}));
  }
}

}  // namespace
