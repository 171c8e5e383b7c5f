#include "jpeg/entropy_rates.h"

#include <algorithm>

#include "jpeg/annex_k_tables.h"

std::array<std::uint8_t, 256> HuffmanCodeLengths(const std::array<std::uint32_t, 256>& frequencies) {
  // Symbol 256 is a reserved one of frequency 1, so that no real code is all
  // ones; it is dropped from the longest length at the end.
  long freq[257];
  int codeSize[257] = {};
  int others[257];
  for (int i = 0; i < 256; ++i) freq[i] = static_cast<long>(frequencies[static_cast<std::size_t>(i)]);
  freq[256] = 1;
  std::fill(std::begin(others), std::end(others), -1);
  for (;;) {
    int c1 = -1, c2 = -1;
    long v1 = 0, v2 = 0;
    for (int i = 0; i <= 256; ++i) {
      if (freq[i] != 0 && (c1 < 0 || freq[i] <= v1)) {
        v1 = freq[i];
        c1 = i;
      }
    }
    for (int i = 0; i <= 256; ++i) {
      if (freq[i] != 0 && i != c1 && (c2 < 0 || freq[i] <= v2)) {
        v2 = freq[i];
        c2 = i;
      }
    }
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    ++codeSize[c1];
    while (others[c1] >= 0) {
      c1 = others[c1];
      ++codeSize[c1];
    }
    others[c1] = c2;
    ++codeSize[c2];
    while (others[c2] >= 0) {
      c2 = others[c2];
      ++codeSize[c2];
    }
  }
  int bits[33] = {};
  for (int i = 0; i <= 256; ++i) {
    if (codeSize[i] != 0) ++bits[std::min(codeSize[i], 32)];
  }
  // Limit the lengths to 16 bits, moving pairs of the longest codes up.
  for (int i = 32; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int longest = 16;
  while (longest > 0 && bits[longest] == 0) --longest;
  if (longest > 0) --bits[longest];  // the reserved symbol

  // Symbols in order of their unlimited code size take the lengths in order.
  std::array<std::uint8_t, 256> lengths{};
  int length = 1;
  for (int size = 1; size <= 32; ++size) {
    for (int s = 0; s < 256; ++s) {
      if (codeSize[s] != size) continue;
      while (length <= 16 && bits[length] == 0) ++length;
      if (length > 16) return lengths;
      lengths[static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(length);
      --bits[length];
    }
  }
  return lengths;
}

namespace {

// Code lengths of a table as its DHT segment lists them: bits[l] codes of
// length l, for the symbols of huffval in order.
std::array<std::uint8_t, 256> TableLengths(const JHUFF_TBL* table) {
  std::array<std::uint8_t, 256> lengths{};
  if (table == nullptr) return lengths;
  int index = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < table->bits[length] && index < 256; ++i, ++index) {
      lengths[table->huffval[index]] = static_cast<std::uint8_t>(length);
    }
  }
  return lengths;
}

}  // namespace

std::array<EntropyRates, 4> StandardEntropyRates(const jpeg_compress_struct& cinfo) {
  std::array<EntropyRates, 4> rates{};
  for (std::size_t g = 0; g < 4; ++g) {
    const auto dcLengths = TableLengths(cinfo.dc_huff_tbl_ptrs[g] != nullptr ? cinfo.dc_huff_tbl_ptrs[g] : cinfo.dc_huff_tbl_ptrs[0]);
    const auto acLengths = TableLengths(cinfo.ac_huff_tbl_ptrs[g] != nullptr ? cinfo.ac_huff_tbl_ptrs[g] : cinfo.ac_huff_tbl_ptrs[0]);
    const int dcUnseen = *std::max_element(dcLengths.begin(), dcLengths.end()) + 1;
    const int acUnseen = *std::max_element(acLengths.begin(), acLengths.end()) + 1;
    for (int c = 0; c < 16; ++c) {
      const int length = dcLengths[static_cast<std::size_t>(c)];
      rates[g].dcBits[static_cast<std::size_t>(c)] = static_cast<float>((length != 0 ? length : dcUnseen) + c);
    }
    for (int s = 0; s < 256; ++s) {
      const int length = acLengths[static_cast<std::size_t>(s)];
      rates[g].acBits[static_cast<std::size_t>(s)] = static_cast<float>((length != 0 ? length : acUnseen) + (s & 15));
    }
  }
  return rates;
}
