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

std::array<EntropyRates, 4> MeasureEntropyRates(const CoefficientImage& image) {
  std::array<std::array<std::uint32_t, 256>, 4> dcFreq{};
  std::array<std::array<std::uint32_t, 256>, 4> acFreq{};
  for (const ComponentBlocks& comp : image.components) {
    const std::size_t group = static_cast<std::size_t>(comp.entropyGroup & 3);
    int previousDc = 0;
    for (std::size_t b = 0; b < comp.blockCount(); ++b) {
      const JCOEF* block = comp.quantised.data() + b * 64;
      ++dcFreq[group][static_cast<std::size_t>(MagnitudeCategory(block[0] - previousDc))];
      previousDc = block[0];
      if (!HasAcValue(block)) {
        ++acFreq[group][0x00];
        continue;
      }
      int run = 0;
      for (int k = 1; k < 64; ++k) {
        const int value = block[AnnexK::kZigZagToNatural[k]];
        if (value == 0) {
          ++run;
          continue;
        }
        while (run > 15) {
          ++acFreq[group][0xF0];
          run -= 16;
        }
        ++acFreq[group][static_cast<std::size_t>(run << 4 | MagnitudeCategory(value))];
        run = 0;
      }
      if (run > 0) ++acFreq[group][0x00];
    }
  }
  std::array<EntropyRates, 4> rates{};
  for (std::size_t g = 0; g < 4; ++g) {
    const auto dcLengths = HuffmanCodeLengths(dcFreq[g]);
    const auto acLengths = HuffmanCodeLengths(acFreq[g]);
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
