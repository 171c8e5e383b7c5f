// The picture of one conversion as the encoder's DCT blocks: each component of
// the JPEG colour space, converted from the input colour space, downsampled by
// its sampling factors and cut into 8x8 blocks that are transformed with
// ForwardDct8x8, and quantised a row of blocks at a time by a RowQuantiser,
// which sees the unquantised coefficients and may choose other values than
// the rounded ones.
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

#include "platform/win32/large_buffer.h"

// Leaves the elements a vector grows by uninitialised: the coefficient
// buffers are written in full before they are read, and clearing them first
// would cost a pass over memory as large as the picture. Large ones are
// mapped with huge pages (velk::AllocateLargeBuffer).
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = velk::AllocateLargeBuffer(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { velk::FreeLargeBuffer(p, n * sizeof(T)); }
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

// Chooses the quantised values of one row of blocks of a component from
// their coefficients, as TransformPicture hands the rows over: each
// component's rows in order, top row first. The coefficients (64 per block,
// natural order, the row's blocks left to right) live only for the call.
class RowQuantiser {
 public:
  virtual ~RowQuantiser() = default;
  virtual void QuantiseRow(ComponentBlocks& comp, int component, int row, const float* coefficients) = 0;
};

// Every coefficient divided by its step and rounded to the nearest value, as a
// plain quantiser does (halves away from zero).
class RoundingQuantiser : public RowQuantiser {
 public:
  void QuantiseRow(ComponentBlocks& comp, int component, int row, const float* coefficients) override;
};

// The picture's rows as TransformPicture takes them, top row first: each
// image_width x input_components samples, valid until the next call; null
// when the source fails.
class SampleRows {
 public:
  virtual ~SampleRows() = default;
  virtual const JSAMPLE* NextRow() = 0;
};

// Reads the image_height rows of the picture once, as they come: each row of
// blocks is transformed and handed to the quantiser as soon as its rows are
// read, while it is in the cache; neither the whole picture's samples nor its
// unquantised coefficients are ever held. False when the rows fail.
bool TransformPicture(const jpeg_compress_struct& cinfo, SampleRows& rows, RowQuantiser& quantiser,
                      CoefficientImage* image);

// The same from pixels: image_height rows of image_width x input_components
// samples.
CoefficientImage TransformPicture(const jpeg_compress_struct& cinfo, const std::vector<JSAMPLE>& pixels,
                                  RowQuantiser& quantiser);
