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

// The coefficients of one direction. The filter runs in double precision:
// in single precision a large radius (above about 100) loses the level of the
// image (a uniform grey 9 came out 4 at radius 256) as the recursion's
// denominator 1 + D1 + D2 + D3 + D4 nears zero.
struct Deriche {
  double n0, n1, n2, n3, d1, d2, d3, d4, m1, m2, m3, m4;
  double causalGain, anticausalGain;  // steady state of a constant line, per unit of input
};

Deriche Coefficients(float radius) {
  const double sigma = (std::fabs(static_cast<double>(radius)) + 1.0) / std::sqrt(2.0 * std::log(255.0));
  const double norm = sigma * std::sqrt(6.2831855);
  double a0 = 1.6803 / norm, a1 = 3.735 / norm, c0 = -0.6803 / norm, c1 = -0.2598 / norm;
  const double b0 = 1.783, b1 = 1.723, w0 = 0.6318, w1 = 1.997;
  const double cw0 = std::cos(w0 / sigma), sw0 = std::sin(w0 / sigma);
  const double cw1 = std::cos(w1 / sigma), sw1 = std::sin(w1 / sigma);
  const double eb0 = std::exp(-b0 / sigma), eb1 = std::exp(-b1 / sigma);
  Deriche d{};
  d.n0 = a0 + c0;
  d.n1 = eb1 * (c1 * sw1 - (c0 + 2 * a0) * cw1) + eb0 * (a1 * sw0 - (a0 + 2 * c0) * cw0);
  d.n2 = 2 * std::exp(-(b0 + b1) / sigma) * ((a0 + c0) * cw1 * cw0 - a1 * cw1 * sw0 - c1 * cw0 * sw1) +
         c0 * std::exp(-2 * b0 / sigma) + a0 * std::exp(-2 * b1 / sigma);
  d.n3 = std::exp(-(b1 + 2 * b0) / sigma) * (c1 * sw1 - c0 * cw1) + std::exp(-(b0 + 2 * b1) / sigma) * (a1 * sw0 - a0 * cw0);
  d.d1 = -2 * eb1 * cw1 - 2 * eb0 * cw0;
  d.d2 = 4 * cw1 * cw0 * std::exp(-(b0 + b1) / sigma) + std::exp(-2 * b1 / sigma) + std::exp(-2 * b0 / sigma);
  d.d3 = -2 * cw0 * std::exp(-(b0 + 2 * b1) / sigma) - 2 * cw1 * std::exp(-(b1 + 2 * b0) / sigma);
  d.d4 = std::exp(-2 * (b0 + b1) / sigma);
  d.m1 = d.n1 - d.d1 * d.n0;
  d.m2 = d.n2 - d.d2 * d.n0;
  d.m3 = d.n3 - d.d3 * d.n0;
  d.m4 = -d.d4 * d.n0;
  const double denom = 1 + d.d1 + d.d2 + d.d3 + d.d4;
  d.causalGain = (d.n0 + d.n1 + d.n2 + d.n3) / denom;
  d.anticausalGain = (d.m1 + d.m2 + d.m3 + d.m4) / denom;
  return d;
}

// One channel of one line: x (stride apart in src) into out bytes (stride
// apart in dst); work holds 2 * length values.
void BlurLine(const Deriche& d, const std::uint8_t* src, std::uint8_t* dst, int length, std::ptrdiff_t stride,
              double* work) {
  double* yp = work;
  double* ym = work + length;
  // Causal pass; before the start the line holds its first sample.
  double x1, x2, x3, y1, y2, y3, y4;
  {
    const double x0 = src[0];
    x1 = x2 = x3 = x0;
    y1 = y2 = y3 = y4 = x0 * d.causalGain;
  }
  for (int i = 0; i < length; ++i) {
    const double xi = src[i * stride];
    const double yi = d.n0 * xi + d.n1 * x1 + d.n2 * x2 + d.n3 * x3 - d.d1 * y1 - d.d2 * y2 - d.d3 * y3 - d.d4 * y4;
    yp[i] = yi;
    x3 = x2;
    x2 = x1;
    x1 = xi;
    y4 = y3;
    y3 = y2;
    y2 = y1;
    y1 = yi;
  }
  // Anticausal pass; after the end the line holds its last sample.
  double xa1, xa2, xa3, xa4, ya1, ya2, ya3, ya4;
  {
    const double xl = src[(length - 1) * stride];
    xa1 = xa2 = xa3 = xa4 = xl;
    ya1 = ya2 = ya3 = ya4 = xl * d.anticausalGain;
  }
  for (int i = length - 1; i >= 0; --i) {
    const double yi = d.m1 * xa1 + d.m2 * xa2 + d.m3 * xa3 + d.m4 * xa4 - d.d1 * ya1 - d.d2 * ya2 - d.d3 * ya3 - d.d4 * ya4;
    ym[i] = yi;
    xa4 = xa3;
    xa3 = xa2;
    xa2 = xa1;
    xa1 = src[i * stride];
    ya4 = ya3;
    ya3 = ya2;
    ya2 = ya1;
    ya1 = yi;
  }
  for (int i = 0; i < length; ++i) {
    const double v = yp[i] + ym[i];
    dst[i * stride] = static_cast<std::uint8_t>(v <= 0.0 ? 0.0 : (v >= 255.0 ? 255.0 : v));
  }
}

// Every line of one direction: lines of `length` samples, `count` of them.
void BlurPass(const Deriche& d, const std::uint8_t* src, std::uint8_t* dst, int count, int length,
              std::ptrdiff_t lineStep, std::ptrdiff_t sampleStep) {
  ParallelLines(count, [&](int line) {
    thread_local std::vector<double> work;
    if (work.size() < static_cast<std::size_t>(2) * length) work.resize(static_cast<std::size_t>(2) * length);
    for (int channel = 0; channel < 4; ++channel) {
      BlurLine(d, src + line * lineStep + channel, dst + line * lineStep + channel, length, sampleStep, work.data());
    }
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
  const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(w) * 4;
  try {
    if (down) BlurPass(Coefficients(radiusY), image, out, w, h, 4, rowBytes);
    if (across) BlurPass(Coefficients(radiusX), down ? out : image, out, h, w, rowBytes, 4);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(bitmap.Pixels(), result->Pixels(), static_cast<std::size_t>(w) * h * sizeof(ARGB));
  return true;
}

}  // namespace PsxImageFilter
