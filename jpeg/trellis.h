// Trellis quantisation: for every block, the quantised values that minimise
// bits + lambda x weighted squared error, instead of the values nearest to
// the coefficients. The AC values of a block are chosen together (a shortest
// path over the zig-zag positions, where each step is one coded symbol: a run
// of zeros and a value, with its Huffman cost), the DC values of a row of
// blocks together (their differences are what is coded).
//
// Rates come from the standard Huffman code lengths (StandardEntropyRates):
// fixed, so each row of blocks is quantised as soon as it is transformed,
// without a first pass to measure the picture's own statistics (which cost a
// pass over the picture and gave no smaller files). The error of a
// coefficient is weighted as the quantisation table says how visible an error
// at that frequency is: (error / step)^2 x step / mean step, so a frequency
// quantised twice as coarsely tolerates twice the squared error, halfway
// between counting the error in steps and counting plain squared error.
// The AC error of a block also counts relative to the error that rounding
// alone leaves in it (see TrellisSettings::roundingError): where rounding is
// nearly exact, as when a photograph is re-encoded at or near the quality it
// was saved at, every step of error the trellis adds is a large part of the
// block's loss, and it adds little there.
// Deterministic; works on one conversion's CoefficientImage, not shared.
#pragma once

#include <array>
#include <memory>

#include "jpeg/coefficient_image.h"
#include "jpeg/entropy_rates.h"

struct TrellisSettings {
  // What a squared step of (weighted) error costs, in bits, in a block that
  // rounding would leave exact (see roundingError).
  float lambda = 44.0f;
  // A block's AC error weights are scaled by r / (r + e), where e is the
  // squared error, in steps, that plain rounding leaves in its AC values: 1 in
  // a block whose values lie on the steps, 1/2 where rounding leaves r. The
  // weighting follows the loss in decibels rather than in squared error, so
  // that pictures and areas that keep their values nearly exactly are not
  // spent to save bits in busy ones. With lambda, chosen on photographs for
  // more PSNR at no more bytes than a constant weight at every quality from
  // 50 to 95; low qualities (most values round to zero, e small) are priced
  // near lambda, high qualities (many values between steps) lower.
  float roundingError = 2.0f;
  bool dc = true;
  // The DC error counts this many times more than an AC error of the same
  // size: a DC error moves a whole block and shows as blocking or banding.
  float dcWeight = 4.0f;
  // Per component, how much more its AC error counts than the luminance's
  // (see ComponentErrorWeights).
  std::array<float, 4> componentWeight{1.0f, 1.0f, 1.0f, 1.0f};
};

// The AC error weights of the compress object's components: a chrominance
// sample of a subsampled component stands for several pixels, so its error
// reaches every one of them, and once converted to RGB an error in Cb or Cr
// moves the pixels about as far as one in Y. Its weight is the pixels a
// sample covers times 1.25 (5 for 2x2 subsampling), which on photographs gave
// fewer bytes at a higher PSNR at every quality than weighting every
// component alike. Components of other colour spaces weigh 1.
std::array<float, 4> ComponentErrorWeights(const jpeg_compress_struct& cinfo);

// Quantises each row of blocks as TransformPicture hands it over: the AC
// values of every block, then the row's DC values (by the row search when
// settings.dc, else by rounding). rates: per entropy group
// (ComponentBlocks::entropyGroup). One conversion's object.
struct TrellisAcPricing;

class TrellisQuantiser : public RowQuantiser {
 public:
  TrellisQuantiser(const TrellisSettings& settings, const std::array<EntropyRates, 4>& rates);
  ~TrellisQuantiser() override;
  TrellisQuantiser(const TrellisQuantiser&) = delete;
  TrellisQuantiser& operator=(const TrellisQuantiser&) = delete;

  void QuantiseRow(ComponentBlocks& comp, int component, int row, const float* coefficients) override;

 private:
  struct Component {
    std::unique_ptr<TrellisAcPricing> pricing;  // made at the component's first row
    int previousDc = 0;                          // the DC value before the next row
  };
  void Prepare(const ComponentBlocks& comp, int component);

  TrellisSettings settings_;
  std::array<EntropyRates, 4> rates_;
  std::array<Component, 4> components_;
};
