// Pieces of the PKWARE zip format that the zip writer and the zip reader
// share: their numeric result codes, the traditional PKWARE cipher, MS-DOS
// dates and times, and the little-endian field helpers.
//
// Everything here is a value or a pure function; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

// Result codes of ZipFile and UnzipFile (0 is success).
constexpr LONG ZIP_OK = 0;
constexpr LONG ZIP_ERR_OPEN = 0x200;              // a file cannot be opened (or the archive is no zip)
constexpr LONG ZIP_ERR_WRITE = 0x400;             // a short write, or the compressor failed
constexpr LONG ZIP_ERR_LOCAL_HEADER = 0x700;      // an entry's local header does not match the central directory
constexpr LONG ZIP_ERR_EXTRA_FIELD = 0x800;       // an entry's extra field cannot be read
constexpr LONG ZIP_ERR_PASSWORD = 0x1000;         // wrong (or no) password for an encrypted entry
constexpr LONG ZIP_ERR_ARGUMENT = 0x10000;        // bad arguments, or beyond the format without Zip64
constexpr LONG ZIP_ERR_SIZE_CHANGED = 0x4000000;  // an encrypted stored entry's source changed size
constexpr LONG ZIP_ERR_DATA = 0x5000000;          // an entry's data cannot be read or inflated
constexpr LONG ZIP_ERR_LIMIT = 0x6000000;         // the archive expands beyond the extraction limits
constexpr LONG ZIP_ERR_CRC = 0x7000000;           // an extracted entry's CRC-32 does not match

// Limits of archives without Zip64.
constexpr std::uint64_t kZipMaxEntries = 0xFFFF;
constexpr std::uint64_t kZip32Max = 0xFFFFFFFFu;
// Longest name of an entry, in bytes of the OEM code page.
constexpr std::size_t kZipMaxNameBytes = 259;

// The traditional PKWARE cipher (APPNOTE 6.1): three running keys set from a
// password and updated with every plain byte.
class ZipCipher {
 public:
  explicit ZipCipher(std::string_view password);
  BYTE Encrypt(BYTE plain) {
    const BYTE out = static_cast<BYTE>(plain ^ StreamByte());
    Update(plain);
    return out;
  }
  BYTE Decrypt(BYTE cipher) {
    const BYTE plain = static_cast<BYTE>(cipher ^ StreamByte());
    Update(plain);
    return plain;
  }
  void Encrypt(BYTE* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) data[i] = Encrypt(data[i]);
  }
  void Decrypt(BYTE* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) data[i] = Decrypt(data[i]);
  }

 private:
  BYTE StreamByte() const {
    const std::uint32_t t = (keys_[2] & 0xFFFF) | 2;
    return static_cast<BYTE>((t * (t ^ 1)) >> 8);
  }
  void Update(BYTE plain);
  std::uint32_t keys_[3];
};

// MS-DOS date and time fields of a moment, in local time (1980-01-01 00:00
// for anything earlier; seconds rounded down to even).
void UnixToDosDateTime(std::int64_t unixSeconds, WORD* date, WORD* time);
// The moment that MS-DOS local date and time fields name (0 when they name
// no valid moment).
std::int64_t DosDateTimeToUnix(WORD date, WORD time);

// Little-endian fields.
inline void PutU16(BYTE* p, std::uint32_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutU32(BYTE* p, std::uint32_t v) {
  PutU16(p, v & 0xFFFF);
  PutU16(p + 2, v >> 16);
}
inline std::uint32_t GetU16(const BYTE* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
inline std::uint32_t GetU32(const BYTE* p) { return GetU16(p) | (GetU16(p + 2) << 16); }
