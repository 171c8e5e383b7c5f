// Trellis quantisation: for every block, the quantised values that minimise
// bits + lambda x weighted squared error, instead of the values nearest to
// the coefficients. The AC values of a block are chosen together (a shortest
// path over the zig-zag positions, where each step is one coded symbol: a run
// of zeros and a value, with its Huffman cost), the DC values of a row of
// blocks together (their differences are what is coded).
//
// Rates come from the standard Huffman code lengths (StandardEntropyRates):
// fixed, so the search runs once, without a first quantisation to measure
// the picture's own statistics. (Rates measured on the rounded picture cost
// a pass over it and gave no smaller files.) The error of
// a coefficient is weighted as the quantisation table says how visible an
// error at that frequency is: (error / step)^2 x step / mean step, so a
// frequency quantised twice as coarsely tolerates twice the squared error,
// halfway between counting the error in steps and counting plain squared error.
// Deterministic; works on one conversion's CoefficientImage, not shared.
#pragma once

#include "jpeg/coefficient_image.h"
#include "jpeg/entropy_rates.h"

struct TrellisSettings {
  // What a squared step of (weighted) error costs, in bits.
  float lambda = 32.0f;
  // Rate measurements and re-optimisations after the plain rounding.
  int passes = 1;
  bool dc = true;
  // The DC error counts this many times more than an AC error of the same
  // size: a DC error moves a whole block and shows as blocking or banding.
  float dcWeight = 4.0f;
};

// Sets the quantised values of every component (they are not read), the DC
// values by the row search when settings.dc, else by rounding. rates: per
// entropy group (ComponentBlocks::entropyGroup).
void TrellisQuantise(CoefficientImage& image, const TrellisSettings& settings, const std::array<EntropyRates, 4>& rates);
