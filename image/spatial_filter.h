// The convolution filters and the recursive Gaussian blur under the named
// effects and the layer styles. All work in place on a 32-bit ARGB bitmap
// and answer false, leaving the bitmap unchanged, when their work buffer
// cannot be had.
//
// Line operations run on several threads at once; every line is computed
// alone, so the result is the same bytes whatever the thread count.
// Thread-safety: functions on caller-owned bitmaps; no shared state.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/raster/bitmap.h"

namespace PsxImageFilter {

// A square kernel of odd side n with a divisor.
class CSpatialFilter {
 public:
  virtual ~CSpatialFilter() = default;

  int size() const { return size_; }
  int divisor() const { return divisor_; }
  const std::vector<std::int32_t>& kernel() const { return kernel_; }

  // Convolves blue, green and red (alpha stays), or the alpha channel only
  // (colour stays). Cells outside the image contribute nothing and do not
  // change the divisor.
  bool SmoothColor(velk::raster::Bitmap& bitmap) const;
  bool SmoothAlpha(velk::raster::Bitmap& bitmap) const;

 protected:
  CSpatialFilter(int size, int divisor, std::vector<std::int32_t> kernel)
      : size_(size), divisor_(divisor), kernel_(std::move(kernel)) {}

 private:
  bool Convolve(velk::raster::Bitmap& bitmap, bool alpha) const;

  int size_;
  int divisor_;
  std::vector<std::int32_t> kernel_;
};

// n x n box, every weight 1, divisor n * n.
class CSpatialSmoothing : public CSpatialFilter {
 public:
  explicit CSpatialSmoothing(int n);
};

// 3 x 3: every weight -1, the centre w; divisor 7.
class CSpatialSharpen : public CSpatialFilter {
 public:
  explicit CSpatialSharpen(int centreWeight);
};

// Deriche's fourth-order recursive Gaussian of all four channels, down the
// columns (radiusY) and then along the rows (radiusX); a radius of 0 or less
// skips its direction.
bool GaussianBlur(velk::raster::Bitmap& bitmap, float radiusX, float radiusY);

}  // namespace PsxImageFilter
