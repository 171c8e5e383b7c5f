#include "image/spatial_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "image/parallel_lines.h"

using ImageObj::ParallelLines;

namespace PsxImageFilter {

using velk::raster::ARGB;
using velk::raster::Bitmap;

namespace {

std::vector<std::int32_t> Box(int n) { return std::vector<std::int32_t>(static_cast<std::size_t>(n) * n, 1); }

std::vector<std::int32_t> Sharpen(int w) {
  std::vector<std::int32_t> k(9, -1);
  k[4] = w;
  return k;
}

}  // namespace

CSpatialSmoothing::CSpatialSmoothing(int n) : CSpatialFilter(n, n * n, Box(n)) {}

CSpatialSharpen::CSpatialSharpen(int centreWeight) : CSpatialFilter(3, 7, Sharpen(centreWeight)) {}

bool CSpatialFilter::SmoothColor(Bitmap& bitmap) const { return Convolve(bitmap, false); }
bool CSpatialFilter::SmoothAlpha(Bitmap& bitmap) const { return Convolve(bitmap, true); }

bool CSpatialFilter::Convolve(Bitmap& bitmap, bool alpha) const {
  const int w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0 || size_ <= 0) return true;
  std::vector<ARGB> out;
  try {
    out.resize(static_cast<std::size_t>(w) * h);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int half = size_ / 2;
  const int div = std::min(divisor_, size_ * size_);
  const Bitmap& in = bitmap;
  ParallelLines(h, [&](int y) {
    ARGB* dst = out.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      std::int64_t s0 = 0, s1 = 0, s2 = 0;
      for (int j = -half; j <= half; ++j) {
        const int yy = y + j;
        if (yy < 0 || yy >= h) continue;
        const ARGB* row = in.Row(yy);
        const std::int32_t* k = kernel_.data() + static_cast<std::size_t>(j + half) * size_;
        for (int i = -half; i <= half; ++i) {
          const int xx = x + i;
          if (xx < 0 || xx >= w) continue;
          const ARGB p = row[xx];
          const std::int32_t weight = k[i + half];
          if (alpha) {
            s0 += weight * static_cast<std::int32_t>(p >> 24);
          } else {
            s0 += weight * static_cast<std::int32_t>((p >> 16) & 0xFF);
            s1 += weight * static_cast<std::int32_t>((p >> 8) & 0xFF);
            s2 += weight * static_cast<std::int32_t>(p & 0xFF);
          }
        }
      }
      const ARGB p = in.Row(y)[x];
      if (alpha) {
        // The divisor of a positive kernel keeps the sum in range.
        const std::int64_t a = std::clamp<std::int64_t>(s0 / div, 0, 255);
        dst[x] = (p & 0x00FFFFFFu) | (static_cast<ARGB>(a) << 24);
      } else {
        const auto c = [&](std::int64_t s) { return static_cast<ARGB>(std::clamp<std::int64_t>(s / div, 0, 255)); };
        dst[x] = (p & 0xFF000000u) | (c(s0) << 16) | (c(s1) << 8) | c(s2);
      }
    }
  });
  std::memcpy(bitmap.Pixels(), out.data(), out.size() * sizeof(ARGB));
  return true;
}

namespace {

// The coefficients of one direction. Small radii run in single precision;
// from kDoubleRadius on the filter runs in double precision, as in single
// precision the recursion's denominator 1 + D1 + D2 + D3 + D4 nears zero and
// the image loses its level (a uniform grey 9 came out 4 at radius 256).
constexpr float kDoubleRadius = 48.0f;

template <class T>
struct Deriche {
  T n0, n1, n2, n3, d1, d2, d3, d4, m1, m2, m3, m4;
  T causalGain, anticausalGain;  // steady state of a constant line, per unit of input
};

template <class T>
Deriche<T> Coefficients(float radius) {
  const double sigma = (std::fabs(static_cast<double>(radius)) + 1.0) / std::sqrt(2.0 * std::log(255.0));
  const double norm = sigma * std::sqrt(6.2831855);
  const double a0 = 1.6803 / norm, a1 = 3.735 / norm, c0 = -0.6803 / norm, c1 = -0.2598 / norm;
  const double b0 = 1.783, b1 = 1.723, w0 = 0.6318, w1 = 1.997;
  const double cw0 = std::cos(w0 / sigma), sw0 = std::sin(w0 / sigma);
  const double cw1 = std::cos(w1 / sigma), sw1 = std::sin(w1 / sigma);
  const double eb0 = std::exp(-b0 / sigma), eb1 = std::exp(-b1 / sigma);
  const double n0 = a0 + c0;
  const double n1 = eb1 * (c1 * sw1 - (c0 + 2 * a0) * cw1) + eb0 * (a1 * sw0 - (a0 + 2 * c0) * cw0);
  const double n2 = 2 * std::exp(-(b0 + b1) / sigma) * ((a0 + c0) * cw1 * cw0 - a1 * cw1 * sw0 - c1 * cw0 * sw1) +
                    c0 * std::exp(-2 * b0 / sigma) + a0 * std::exp(-2 * b1 / sigma);
  const double n3 = std::exp(-(b1 + 2 * b0) / sigma) * (c1 * sw1 - c0 * cw1) +
                    std::exp(-(b0 + 2 * b1) / sigma) * (a1 * sw0 - a0 * cw0);
  const double d1 = -2 * eb1 * cw1 - 2 * eb0 * cw0;
  const double d2 = 4 * cw1 * cw0 * std::exp(-(b0 + b1) / sigma) + std::exp(-2 * b1 / sigma) + std::exp(-2 * b0 / sigma);
  const double d3 = -2 * cw0 * std::exp(-(b0 + 2 * b1) / sigma) - 2 * cw1 * std::exp(-(b1 + 2 * b0) / sigma);
  const double d4 = std::exp(-2 * (b0 + b1) / sigma);
  const double m1 = n1 - d1 * n0, m2 = n2 - d2 * n0, m3 = n3 - d3 * n0, m4 = -d4 * n0;
  const double denom = 1 + d1 + d2 + d3 + d4;
  return {static_cast<T>(n0), static_cast<T>(n1), static_cast<T>(n2), static_cast<T>(n3),
          static_cast<T>(d1), static_cast<T>(d2), static_cast<T>(d3), static_cast<T>(d4),
          static_cast<T>(m1), static_cast<T>(m2), static_cast<T>(m3), static_cast<T>(m4),
          static_cast<T>((n0 + n1 + n2 + n3) / denom), static_cast<T>((m1 + m2 + m3 + m4) / denom)};
}

// `lanes` independent lines of `length` samples, side by side: sample i of
// lane l is src[i * step + l]. Each lane is filtered alone (so the lanes are
// the vector of the inner loops) into dst, laid out the same way; src and dst
// may be the same. Before the start a lane holds its first sample and after
// the end its last, the outputs there their steady states.
template <class T>
void BlurLanes(const Deriche<T>& d, const std::uint8_t* src, std::uint8_t* dst, int length, std::ptrdiff_t step,
               int lanes, std::vector<T>& work) {
  const std::size_t n = static_cast<std::size_t>(lanes);
  work.resize(n * (static_cast<std::size_t>(length) + 8));
  // Distinct stretches of one buffer: restrict lets the lane loops vectorise.
  T* __restrict__ causal = work.data();
  T* __restrict__ x1 = causal + n * length;
  T* __restrict__ x2 = x1 + n;
  T* __restrict__ x3 = x2 + n;
  T* __restrict__ x4 = x3 + n;
  T* __restrict__ y1 = x4 + n;
  T* __restrict__ y2 = y1 + n;
  T* __restrict__ y3 = y2 + n;
  T* __restrict__ y4 = y3 + n;
  for (std::size_t l = 0; l < n; ++l) {
    x1[l] = x2[l] = x3[l] = src[l];
    y1[l] = y2[l] = y3[l] = y4[l] = static_cast<T>(src[l]) * d.causalGain;
  }
  for (int i = 0; i < length; ++i) {
    const std::uint8_t* in = src + i * step;
    T* out = causal + n * i;
    for (std::size_t l = 0; l < n; ++l) {
      const T xi = in[l];
      const T yi = d.n0 * xi + d.n1 * x1[l] + d.n2 * x2[l] + d.n3 * x3[l] - d.d1 * y1[l] - d.d2 * y2[l] -
                   d.d3 * y3[l] - d.d4 * y4[l];
      out[l] = yi;
      x3[l] = x2[l];
      x2[l] = x1[l];
      x1[l] = xi;
      y4[l] = y3[l];
      y3[l] = y2[l];
      y2[l] = y1[l];
      y1[l] = yi;
    }
  }
  const std::uint8_t* last = src + (length - 1) * step;
  for (std::size_t l = 0; l < n; ++l) {
    x1[l] = x2[l] = x3[l] = x4[l] = last[l];
    y1[l] = y2[l] = y3[l] = y4[l] = static_cast<T>(last[l]) * d.anticausalGain;
  }
  for (int i = length - 1; i >= 0; --i) {
    const std::uint8_t* in = src + i * step;
    std::uint8_t* out = dst + i * step;
    const T* c = causal + n * i;
    for (std::size_t l = 0; l < n; ++l) {
      const T yi = d.m1 * x1[l] + d.m2 * x2[l] + d.m3 * x3[l] + d.m4 * x4[l] - d.d1 * y1[l] - d.d2 * y2[l] -
                   d.d3 * y3[l] - d.d4 * y4[l];
      const T xi = in[l];  // read before the same place is written
      const T v = c[l] + yi;
      out[l] = static_cast<std::uint8_t>(v <= T(0) ? T(0) : (v >= T(255) ? T(255) : v));
      x4[l] = x3[l];
      x3[l] = x2[l];
      x2[l] = x1[l];
      x1[l] = xi;
      y4[l] = y3[l];
      y3[l] = y2[l];
      y2[l] = y1[l];
      y1[l] = yi;
    }
  }
}

// Columns in strips of kStrip pixels: each strip's rows are contiguous, so
// the column pass reads and writes whole cache lines.
constexpr int kStrip = 32;

template <class T>
void BlurColumns(float radius, const std::uint8_t* src, std::uint8_t* dst, int width, int height) {
  const Deriche<T> d = Coefficients<T>(radius);
  const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(width) * 4;
  const int strips = (width + kStrip - 1) / kStrip;
  ParallelLines(
      strips,
      [&](int strip) {
        thread_local std::vector<T> work;
        const int x0 = strip * kStrip;
        const int lanes = std::min(kStrip, width - x0) * 4;
        BlurLanes(d, src + x0 * 4, dst + x0 * 4, height, rowBytes, lanes, work);
      },
      2);
}

template <class T>
void BlurRows(float radius, std::uint8_t* image, int width, int height) {
  const Deriche<T> d = Coefficients<T>(radius);
  const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(width) * 4;
  ParallelLines(height, [&](int y) {
    thread_local std::vector<T> work;
    BlurLanes(d, image + y * rowBytes, image + y * rowBytes, width, 4, 4, work);
  });
}

}  // namespace

bool GaussianBlur(Bitmap& bitmap, float radiusX, float radiusY) {
  const int w = bitmap.Width(), h = bitmap.Height();
  const bool down = radiusY > 0, across = radiusX > 0;
  if (w <= 0 || h <= 0 || (!down && !across)) return true;
  std::unique_ptr<Bitmap> result;
  if (Bitmap::Create(w, h, &result) != velk::raster::Ok) return false;
  auto* image = reinterpret_cast<std::uint8_t*>(bitmap.Pixels());
  auto* out = reinterpret_cast<std::uint8_t*>(result->Pixels());
  try {
    if (down) {
      if (radiusY < kDoubleRadius) BlurColumns<float>(radiusY, image, out, w, h);
      else BlurColumns<double>(radiusY, image, out, w, h);
    } else {
      std::memcpy(out, image, static_cast<std::size_t>(w) * h * sizeof(ARGB));
    }
    if (across) {
      if (radiusX < kDoubleRadius) BlurRows<float>(radiusX, out, w, h);
      else BlurRows<double>(radiusX, out, w, h);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(bitmap.Pixels(), result->Pixels(), static_cast<std::size_t>(w) * h * sizeof(ARGB));
  return true;
}

}  // namespace PsxImageFilter
