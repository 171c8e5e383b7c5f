// What each coded symbol costs, in bits: the length of its Huffman code plus
// the extra bits that follow it. The trellis quantiser prices its choices with
// the rates of the standard tables; HuffmanCodeLengths builds the code the
// encoder's optimised tables would have (codes of at most 16 bits), which the
// scan pricing uses. Values only; safe to share read-only between threads.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "jpeg/coefficient_image.h"

struct EntropyRates {
  std::array<float, 16> dcBits{};   // by DC difference category: code + extra bits
  std::array<float, 256> acBits{};  // by symbol (run << 4 | size): code + extra bits; 0x00 EOB, 0xF0 ZRL
};

// Huffman code lengths for symbol frequencies, as the encoder would build its
// optimal table: lengths[s] is 0 for a symbol that never occurs.
std::array<std::uint8_t, 256> HuffmanCodeLengths(const std::array<std::uint32_t, 256>& frequencies);

// The rates the standard Huffman tables of the compress object give (those
// jpeg_set_defaults installs, from ITU-T T.81 Annex K), per table number:
// the same for every picture, so nothing has to be measured first.
std::array<EntropyRates, 4> StandardEntropyRates(const jpeg_compress_struct& cinfo);

// Whether any AC value of a block (64 values, natural order) is nonzero; in
// photographs most blocks have none, and they are told apart in one pass the
// compiler runs in vectors.
inline bool HasAcValue(const JCOEF* block) {
  int any = 0;
  for (int n = 1; n < 64; ++n) any |= block[n];
  return any != 0;
}

// The bit count of a value's magnitude: 0 for 0, 1 for 1, 2 for 2..3, ...
inline int MagnitudeCategory(int value) {
  return static_cast<int>(std::bit_width(static_cast<unsigned>(value < 0 ? -value : value)));
}
