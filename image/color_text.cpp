#include "image/color_text.h"

namespace ImageObj {

int HexDigitValue(WCHAR c) {
  const unsigned low = static_cast<unsigned>(c) & 0xFF;
  if (low >= '0' && low <= '9') return static_cast<int>(low - '0');
  if (low >= 'A' && low <= 'F') return static_cast<int>(low - 'A' + 10);
  if (low >= 'a' && low <= 'f') return static_cast<int>(low - 'a' + 10);
  return 0;
}

velk::raster::ARGB ParseColor(const WCHAR* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  if (*text == u'#') ++text;
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  if (length != 6 && length != 8) return 0xFFFFFFFFu;
  auto byte_at = [&](std::size_t i) {
    return static_cast<velk::raster::ARGB>(HexDigitValue(text[i]) * 16 + HexDigitValue(text[i + 1]));
  };
  if (length == 6) return 0xFF000000u | byte_at(0) << 16 | byte_at(2) << 8 | byte_at(4);
  return byte_at(0) << 24 | byte_at(2) << 16 | byte_at(4) << 8 | byte_at(6);
}

}  // namespace ImageObj
