// The picture of one conversion as the encoder's DCT blocks: each component of
// the JPEG colour space, converted from the input colour space, downsampled by
// its sampling factors and cut into 8x8 blocks that are transformed with
// ForwardDct8x8. The unquantised coefficients are kept beside the quantised
// ones, so that the quantiser may choose other values than the rounded ones.
//
// Edges are handled as libjpeg handles them: the picture is extended to whole
// MCUs by repeating its last column and row before downsampling. The
// conversion owns its CoefficientImage; not shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

struct ComponentBlocks {
  int widthInBlocks = 0;
  int heightInBlocks = 0;
  int entropyGroup = 0;                   // components sharing Huffman statistics
  std::array<std::uint16_t, 64> step{};   // quantisation step, natural order
  std::vector<float> raw;                 // 64 per block, natural order
  std::vector<JCOEF> quantised;           // 64 per block, natural order

  std::size_t blockCount() const { return static_cast<std::size_t>(widthInBlocks) * heightInBlocks; }
};

struct CoefficientImage {
  std::vector<ComponentBlocks> components;
};

// True when this path can encode what the compress object describes: 8-bit
// samples, RGB input to YCbCr, or any input kept in its own colour space
// (greyscale, CMYK), with the quantisation tables installed.
bool CanTransformPicture(const jpeg_compress_struct& cinfo);

// pixels: image_height rows of image_width x input_components samples.
CoefficientImage TransformPicture(const jpeg_compress_struct& cinfo, const std::vector<JSAMPLE>& pixels);

// Every coefficient divided by its step and rounded to the nearest value, as a
// plain quantiser does (halves away from zero).
void QuantiseByRounding(CoefficientImage& image);
