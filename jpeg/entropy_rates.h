// What each coded symbol costs, in bits, for the quantised blocks of one
// picture: the lengths of the optimal Huffman codes that a sequential coding
// of these blocks would get (the same construction as the encoder's optimised
// tables, codes of at most 16 bits) plus the extra bits that follow a symbol.
// The trellis quantiser prices its choices with these rates. Values only;
// safe to share read-only between threads.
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

// The rates of every entropy group of the picture (indexed by
// ComponentBlocks::entropyGroup, 0 to 3), measured on its quantised blocks.
// A symbol that never occurred gets the length of the longest code plus one.
std::array<EntropyRates, 4> MeasureEntropyRates(const CoefficientImage& image);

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
