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
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

// Leaves the elements a vector grows by uninitialised: the coefficient
// buffers are written in full before they are read, and clearing them first
// would cost a pass over memory as large as the picture.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct ComponentBlocks {
  int widthInBlocks = 0;
  int heightInBlocks = 0;
  int entropyGroup = 0;                   // components sharing Huffman statistics
  std::array<std::uint16_t, 64> step{};   // quantisation step, natural order
  std::vector<float, UninitialisedAllocator<float>> raw;       // 64 per block, natural order
  std::vector<JCOEF, UninitialisedAllocator<JCOEF>> quantised; // 64 per block, natural order

  std::size_t blockCount() const { return static_cast<std::size_t>(widthInBlocks) * heightInBlocks; }
};

struct CoefficientImage {
  std::vector<ComponentBlocks> components;
};

// True when this path can encode what the compress object describes: 8-bit
// samples, RGB input to YCbCr, or any input kept in its own colour space
// (greyscale, CMYK), with the quantisation tables installed.
bool CanTransformPicture(const jpeg_compress_struct& cinfo);

// pixels: image_height rows of image_width x input_components samples. The
// quantised values are sized but not set: QuantiseByRounding sets them.
CoefficientImage TransformPicture(const jpeg_compress_struct& cinfo, const std::vector<JSAMPLE>& pixels);

// Every coefficient divided by its step and rounded to the nearest value, as a
// plain quantiser does (halves away from zero).
void QuantiseByRounding(CoefficientImage& image);
