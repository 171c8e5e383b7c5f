#include "auxiliary/zip/zip_format.h"

#include <zlib.h>

#include "platform/com/automation.h"

namespace {

std::uint32_t CrcByte(std::uint32_t crc, BYTE b) {
  static const z_crc_t* const table = get_crc_table();
  return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

}  // namespace

ZipCipher::ZipCipher(std::string_view password) : keys_{0x12345678, 0x23456789, 0x34567890} {
  for (const char c : password) Update(static_cast<BYTE>(c));
}

void ZipCipher::Update(BYTE plain) {
  keys_[0] = CrcByte(keys_[0], plain);
  keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
  keys_[2] = CrcByte(keys_[2], static_cast<BYTE>(keys_[1] >> 24));
}

void UnixToDosDateTime(std::int64_t unixSeconds, WORD* date, WORD* time) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(VelkUnixToLocalDate(unixSeconds), &st) || st.wYear < 1980 || st.wYear > 2107) {
    *date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
    *time = 0;
    return;
  }
  *date = static_cast<WORD>(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
  *time = static_cast<WORD>((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
}

std::int64_t DosDateTimeToUnix(WORD date, WORD time) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(1980 + (date >> 9));
  st.wMonth = static_cast<WORD>((date >> 5) & 0x0F);
  st.wDay = static_cast<WORD>(date & 0x1F);
  st.wHour = static_cast<WORD>(time >> 11);
  st.wMinute = static_cast<WORD>((time >> 5) & 0x3F);
  st.wSecond = static_cast<WORD>((time & 0x1F) * 2);
  if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59) {
    return 0;
  }
  DATE d = 0;
  if (!SystemTimeToVariantTime(&st, &d)) return 0;
  return VelkLocalDateToUnix(d);
}
