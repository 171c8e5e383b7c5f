// Trellis quantisation: for every block, the quantised values that minimise
// bits + lambda x weighted squared error, instead of the values nearest to
// the coefficients. The AC values of a block are chosen together (a shortest
// path over the zig-zag positions, where each step is one coded symbol: a run
// of zeros and a value, with its Huffman cost), the DC values of a row of
// blocks together (their differences are what is coded).
//
// Rates come from the Huffman code lengths of the picture itself and are
// measured again after each pass (encode, measure, re-optimise). The error of
// a coefficient is weighted as the quantisation table says how visible an
// error at that frequency is: (error / step)^2 x step / mean step, so a
// frequency quantised twice as coarsely tolerates twice the squared error,
// halfway between counting the error in steps and counting plain squared error.
// Deterministic; works on one conversion's CoefficientImage, not shared.
#pragma once

#include "jpeg/coefficient_image.h"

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

// Replaces the quantised values of every component. The image's quantised
// values are the starting point for the first rate measurement.
void TrellisQuantise(CoefficientImage& image, const TrellisSettings& settings);
