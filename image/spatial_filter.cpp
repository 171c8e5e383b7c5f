#include "image/spatial_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

namespace {

// A kernel whose cells all weigh `other` but the centre, which weighs
// `centre` (the box and the sharpen): the sum is other times the box sum of
// the cells inside the image plus (centre - other) times the centre pixel,
// and the box sum is a sum down the rows and then along them. Integer
// arithmetic throughout; the division by the divisor (below 65536) of a sum
// clamped to 0..256 * divisor - 1 is exact in single precision. The same
// bytes as the cell-by-cell sum.
struct UniformKernel {
  int size, divisor, other, centre;
  bool alpha;
};

// One output row from the `count` input rows inside the image around it
// (`centre` among them); `sums` holds (width + size - 1) * 4 values, the
// first and last (size / 2) * 4 zero. kSize is the kernel's side when it is
// a common one (so the compiler unrolls the box sum), else 0.
template <int kSize>
__attribute__((always_inline)) inline void UniformRowBody(const UniformKernel& k, const std::uint8_t* const* rows,
                                                          int count, const std::uint8_t* centre, int width,
                                                          std::int32_t* __restrict__ sums, std::uint8_t* dst) {
  const int size = kSize > 0 ? kSize : k.size, half = size / 2;
  const int n = width * 4;
  std::int32_t* __restrict__ v = sums + half * 4;
  {
    const std::uint8_t* __restrict__ row = rows[0];
    for (int i = 0; i < n; ++i) v[i] = row[i];
  }
  for (int r = 1; r < count; ++r) {
    const std::uint8_t* __restrict__ row = rows[r];
    for (int i = 0; i < n; ++i) v[i] += row[i];
  }
  std::uint8_t* __restrict__ out = dst;
  const std::int32_t limit = 256 * k.divisor - 1, other = k.other, extra = k.centre - k.other;
  const float divisor = static_cast<float>(k.divisor);
  for (int i = 0; i < n; ++i) {
    std::int32_t box = 0;
    for (int j = 0; j < size; ++j) box += sums[i + j * 4];
    const std::int32_t sum = other * box + extra * centre[i];
    const std::int32_t t = std::min(std::max(sum, 0), limit);
    out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(static_cast<float>(t) / divisor));
  }
  // The channel that is not filtered goes back as it was.
  const ARGB keep = k.alpha ? 0x00FFFFFFu : 0xFF000000u;
  for (int x = 0; x < width; ++x) {
    ARGB o, c;
    std::memcpy(&o, out + x * 4, 4);
    std::memcpy(&c, centre + x * 4, 4);
    o = (o & ~keep) | (c & keep);
    std::memcpy(out + x * 4, &o, 4);
  }
}

template <int kSize>
void UniformRowPlain(const UniformKernel& k, const std::uint8_t* const* rows, int count, const std::uint8_t* centre,
                     int width, std::int32_t* sums, std::uint8_t* dst) {
  UniformRowBody<kSize>(k, rows, count, centre, width, sums, dst);
}

#if defined(__x86_64__)
template <int kSize>
__attribute__((target("avx2"))) void UniformRowAvx2(const UniformKernel& k, const std::uint8_t* const* rows,
                                                    int count, const std::uint8_t* centre, int width,
                                                    std::int32_t* sums, std::uint8_t* dst) {
  UniformRowBody<kSize>(k, rows, count, centre, width, sums, dst);
}
#endif

using UniformRowFn = void (*)(const UniformKernel&, const std::uint8_t* const*, int, const std::uint8_t*, int,
                              std::int32_t*, std::uint8_t*);

template <int kSize>
UniformRowFn UniformRowFor() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return &UniformRowAvx2<kSize>;
#endif
  return &UniformRowPlain<kSize>;
}

UniformRowFn UniformRow(int size) {
  switch (size) {
    case 3: return UniformRowFor<3>();
    case 5: return UniformRowFor<5>();
    case 7: return UniformRowFor<7>();
    default: return UniformRowFor<0>();
  }
}

// In place, in bands of rows, one band a task. A band's output rows go back
// once no row below in the band needs them as input (a ring of half + 1
// rows); the rows on either side of a band boundary, which two bands read and
// each writes, are copied first.
bool ConvolveUniform(const UniformKernel& k, Bitmap& bitmap) {
  const int w = bitmap.Width(), h = bitmap.Height(), half = k.size / 2;
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
  const int band = std::max(32, k.size);
  const int bands = (h + band - 1) / band;
  auto* image = reinterpret_cast<std::uint8_t*>(bitmap.Pixels());
  struct Work {
    std::vector<std::int32_t> sums;
    std::vector<std::uint8_t> ring;
    std::vector<const std::uint8_t*> rows;
  };
  std::vector<Work> works;
  std::vector<std::uint8_t> edges;  // boundary b (band b's top): rows y0 - half .. y0 + half - 1
  try {
    works.resize(static_cast<std::size_t>(ImageObj::LineThreads()));
    for (Work& work : works) {
      work.sums.assign((static_cast<std::size_t>(w) + k.size) * 4, 0);
      work.ring.resize(rowBytes * (half + 1));
      work.rows.resize(static_cast<std::size_t>(k.size));
    }
    edges.resize(static_cast<std::size_t>(bands) * 2 * half * rowBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const auto edge = [&](int b, int i) { return edges.data() + (static_cast<std::size_t>(b) * 2 * half + i) * rowBytes; };
  for (int b = 1; b < bands; ++b) {
    const int y0 = b * band;
    for (int i = 0; i < 2 * half && y0 - half + i < h; ++i) {
      std::memcpy(edge(b, i), image + static_cast<std::size_t>(y0 - half + i) * rowBytes, rowBytes);
    }
  }
  const UniformRowFn row = UniformRow(k.size);
  ParallelLines(
      bands,
      [&](int b, int slot) {
        Work& work = works[static_cast<std::size_t>(slot)];
        const int y0 = b * band, y1 = std::min(h, y0 + band);
        const auto source = [&](int yy) -> const std::uint8_t* {
          if (yy < y0) return edge(b, yy - (y0 - half));
          if (yy >= y1) return edge(b + 1, yy - (y1 - half));
          return image + static_cast<std::size_t>(yy) * rowBytes;
        };
        const auto slotOf = [&](int y) { return work.ring.data() + static_cast<std::size_t>(y % (half + 1)) * rowBytes; };
        for (int y = y0; y < y1; ++y) {
          const int top = std::max(0, y - half), bottom = std::min(h - 1, y + half);
          for (int yy = top; yy <= bottom; ++yy) work.rows[static_cast<std::size_t>(yy - top)] = source(yy);
          row(k, work.rows.data(), bottom - top + 1, source(y), w, work.sums.data(), slotOf(y));
          // Row y - half is no longer read by any later row of this band.
          if (y - half >= y0) std::memcpy(image + static_cast<std::size_t>(y - half) * rowBytes, slotOf(y - half), rowBytes);
        }
        for (int y = std::max(y0, y1 - half); y < y1; ++y) {
          std::memcpy(image + static_cast<std::size_t>(y) * rowBytes, slotOf(y), rowBytes);
        }
      },
      2, static_cast<int>(works.size()));  // a thread for two bands or more
  return true;
}

}  // namespace

bool CSpatialFilter::Convolve(Bitmap& bitmap, bool alpha) const {
  const int w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0 || size_ <= 0) return true;
  const int cells = size_ * size_;
  const std::size_t middle = static_cast<std::size_t>(cells / 2);
  bool uniform = size_ % 2 == 1 && size_ <= 255 && kernel_.size() == static_cast<std::size_t>(cells) &&
                 std::min(divisor_, cells) > 0 && std::min(divisor_, cells) < 65536;
  for (std::size_t i = 0; uniform && i < kernel_.size(); ++i) uniform = i == middle || kernel_[i] == kernel_[0];
  if (uniform) {
    const UniformKernel k{size_, std::min(divisor_, cells), kernel_[0], kernel_[middle], alpha};
    return ConvolveUniform(k, bitmap);
  }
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
// lane l is src[i * step + l]. Each lane is filtered alone into dst, laid out
// the same way (src and dst may be the same). Before the start a lane holds
// its first sample and after the end its last, the outputs there their
// steady states. The portable form: the lanes are the vector of the inner
// loops, their state in `work`.
template <class T>
void BlurLanes(const Deriche<T>& d, const std::uint8_t* src, std::uint8_t* dst, int length, std::ptrdiff_t step,
               int lanes, T* work) {
  const std::size_t n = static_cast<std::size_t>(lanes);
  // Distinct stretches of work (lanes * (length + 8) values): restrict lets
  // the lane loops vectorise.
  T* __restrict__ causal = work;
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

// A tile: kTile bytes of lanes (kTilePixels pixels) a sample, its rows
// `step` bytes apart. The column pass gathers kStripPixels columns a task (a
// stretch of whole cache lines from every row), the row pass kTilePixels rows.
constexpr int kTile = 64;
constexpr int kTilePixels = kTile / 4;
constexpr int kStripPixels = 4 * kTilePixels;

#if defined(__x86_64__)
__attribute__((target("avx2,fma"), always_inline)) inline void Load16(const std::uint8_t* p, __m256& lo, __m256& hi) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  lo = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
  hi = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpackhi_epi64(b, b)));
}

// The same filter for a tile in single precision on AVX2 with fused
// multiply-add, 16 lanes at a time with the state in registers. The terms
// that do not wait on the previous output come first, so that each step
// waits on one multiply-add only; the values differ from the portable form's
// in the last bits of the single-precision sums, not more.
__attribute__((target("avx2,fma"))) void BlurTileAvx2(const Deriche<float>& d, std::uint8_t* tile, int length,
                                                       std::ptrdiff_t step, float* causal) {
  const __m256 n0 = _mm256_set1_ps(d.n0), n1 = _mm256_set1_ps(d.n1), n2 = _mm256_set1_ps(d.n2),
               n3 = _mm256_set1_ps(d.n3), d1 = _mm256_set1_ps(-d.d1), d2 = _mm256_set1_ps(-d.d2),
               d3 = _mm256_set1_ps(-d.d3), d4 = _mm256_set1_ps(-d.d4), m1 = _mm256_set1_ps(d.m1),
               m2 = _mm256_set1_ps(d.m2), m3 = _mm256_set1_ps(d.m3), m4 = _mm256_set1_ps(d.m4);
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
  for (int l = 0; l < kTile; l += 16) {
    std::uint8_t* base = tile + l;
    __m256 x1[2], x2[2], x3[2], x4[2], y1[2], y2[2], y3[2], y4[2], xi[2];
    Load16(base, x1[0], x1[1]);
    for (int k = 0; k < 2; ++k) {
      x2[k] = x3[k] = x1[k];
      y1[k] = y2[k] = y3[k] = y4[k] = _mm256_mul_ps(x1[k], _mm256_set1_ps(d.causalGain));
    }
    for (int i = 0; i < length; ++i) {
      Load16(base + i * step, xi[0], xi[1]);
      for (int k = 0; k < 2; ++k) {
        __m256 s = _mm256_mul_ps(n0, xi[k]);
        s = _mm256_fmadd_ps(n1, x1[k], s);
        s = _mm256_fmadd_ps(n2, x2[k], s);
        s = _mm256_fmadd_ps(n3, x3[k], s);
        s = _mm256_fmadd_ps(d4, y4[k], s);
        s = _mm256_fmadd_ps(d3, y3[k], s);
        s = _mm256_fmadd_ps(d2, y2[k], s);
        const __m256 yi = _mm256_fmadd_ps(d1, y1[k], s);
        _mm256_storeu_ps(causal + 16 * i + 8 * k, yi);
        x3[k] = x2[k];
        x2[k] = x1[k];
        x1[k] = xi[k];
        y4[k] = y3[k];
        y3[k] = y2[k];
        y2[k] = y1[k];
        y1[k] = yi;
      }
    }
    Load16(base + (length - 1) * step, x1[0], x1[1]);
    for (int k = 0; k < 2; ++k) {
      x2[k] = x3[k] = x4[k] = x1[k];
      y1[k] = y2[k] = y3[k] = y4[k] = _mm256_mul_ps(x1[k], _mm256_set1_ps(d.anticausalGain));
    }
    for (int i = length - 1; i >= 0; --i) {
      Load16(base + i * step, xi[0], xi[1]);  // read before the same place is written
      __m256i out[2];
      for (int k = 0; k < 2; ++k) {
        __m256 s = _mm256_mul_ps(m1, x1[k]);
        s = _mm256_fmadd_ps(m2, x2[k], s);
        s = _mm256_fmadd_ps(m3, x3[k], s);
        s = _mm256_fmadd_ps(m4, x4[k], s);
        s = _mm256_fmadd_ps(d4, y4[k], s);
        s = _mm256_fmadd_ps(d3, y3[k], s);
        s = _mm256_fmadd_ps(d2, y2[k], s);
        const __m256 yi = _mm256_fmadd_ps(d1, y1[k], s);
        const __m256 v = _mm256_add_ps(_mm256_loadu_ps(causal + 16 * i + 8 * k), yi);
        out[k] = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, zero), top));
        x4[k] = x3[k];
        x3[k] = x2[k];
        x2[k] = x1[k];
        x1[k] = xi[k];
        y4[k] = y3[k];
        y3[k] = y2[k];
        y2[k] = y1[k];
        y1[k] = yi;
      }
      // 16 values of 0..255 to bytes, in lane order.
      const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(out[0], out[1]), 0xD8);
      const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(base + i * step), bytes);
    }
  }
}

// The same filter with AVX-512, 32 lanes at a time: the same operations in
// the same order as BlurTileAvx2, so the same bytes.
// The zero-masked forms of the AVX-512 operations, all lanes on: the plain
// ones start from an undefined register, which this compiler warns of.
constexpr __mmask16 all = 0xFFFF;

__attribute__((target("avx512f"), always_inline)) inline void Load32(const std::uint8_t* p, __m512& lo, __m512& hi) {
  lo = _mm512_maskz_cvtepi32_ps(all, _mm512_maskz_cvtepu8_epi32(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  hi = _mm512_maskz_cvtepi32_ps(
      all, _mm512_maskz_cvtepu8_epi32(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))));
}

__attribute__((target("avx512f"))) void BlurTileAvx512(const Deriche<float>& d, std::uint8_t* tile, int length,
                                                       std::ptrdiff_t step, float* causal) {
  const __m512 n0 = _mm512_set1_ps(d.n0), n1 = _mm512_set1_ps(d.n1), n2 = _mm512_set1_ps(d.n2),
               n3 = _mm512_set1_ps(d.n3), d1 = _mm512_set1_ps(-d.d1), d2 = _mm512_set1_ps(-d.d2),
               d3 = _mm512_set1_ps(-d.d3), d4 = _mm512_set1_ps(-d.d4), m1 = _mm512_set1_ps(d.m1),
               m2 = _mm512_set1_ps(d.m2), m3 = _mm512_set1_ps(d.m3), m4 = _mm512_set1_ps(d.m4);
  const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(255.0f);
  for (int l = 0; l < kTile; l += 32) {
    std::uint8_t* base = tile + l;
    __m512 x1[2], x2[2], x3[2], x4[2], y1[2], y2[2], y3[2], y4[2], xi[2];
    Load32(base, x1[0], x1[1]);
    for (int k = 0; k < 2; ++k) {
      x2[k] = x3[k] = x1[k];
      y1[k] = y2[k] = y3[k] = y4[k] = _mm512_mul_ps(x1[k], _mm512_set1_ps(d.causalGain));
    }
    for (int i = 0; i < length; ++i) {
      Load32(base + i * step, xi[0], xi[1]);
      for (int k = 0; k < 2; ++k) {
        __m512 s = _mm512_mul_ps(n0, xi[k]);
        s = _mm512_fmadd_ps(n1, x1[k], s);
        s = _mm512_fmadd_ps(n2, x2[k], s);
        s = _mm512_fmadd_ps(n3, x3[k], s);
        s = _mm512_fmadd_ps(d4, y4[k], s);
        s = _mm512_fmadd_ps(d3, y3[k], s);
        s = _mm512_fmadd_ps(d2, y2[k], s);
        const __m512 yi = _mm512_fmadd_ps(d1, y1[k], s);
        _mm512_storeu_ps(causal + 32 * i + 16 * k, yi);
        x3[k] = x2[k];
        x2[k] = x1[k];
        x1[k] = xi[k];
        y4[k] = y3[k];
        y3[k] = y2[k];
        y2[k] = y1[k];
        y1[k] = yi;
      }
    }
    Load32(base + (length - 1) * step, x1[0], x1[1]);
    for (int k = 0; k < 2; ++k) {
      x2[k] = x3[k] = x4[k] = x1[k];
      y1[k] = y2[k] = y3[k] = y4[k] = _mm512_mul_ps(x1[k], _mm512_set1_ps(d.anticausalGain));
    }
    for (int i = length - 1; i >= 0; --i) {
      Load32(base + i * step, xi[0], xi[1]);  // read before the same place is written
      for (int k = 0; k < 2; ++k) {
        __m512 s = _mm512_mul_ps(m1, x1[k]);
        s = _mm512_fmadd_ps(m2, x2[k], s);
        s = _mm512_fmadd_ps(m3, x3[k], s);
        s = _mm512_fmadd_ps(m4, x4[k], s);
        s = _mm512_fmadd_ps(d4, y4[k], s);
        s = _mm512_fmadd_ps(d3, y3[k], s);
        s = _mm512_fmadd_ps(d2, y2[k], s);
        const __m512 yi = _mm512_fmadd_ps(d1, y1[k], s);
        const __m512 v = _mm512_add_ps(_mm512_loadu_ps(causal + 32 * i + 16 * k), yi);
        const __m512 clamped = _mm512_maskz_min_ps(all, _mm512_maskz_max_ps(all, v, zero), top);
        const __m128i bytes = _mm512_maskz_cvtepi32_epi8(all, _mm512_maskz_cvttps_epi32(all, clamped));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(base + i * step + 16 * k), bytes);
        x4[k] = x3[k];
        x3[k] = x2[k];
        x2[k] = x1[k];
        x1[k] = xi[k];
        y4[k] = y3[k];
        y3[k] = y2[k];
        y2[k] = y1[k];
        y1[k] = yi;
      }
    }
  }
}

// 8 x 8 pixels: from[i * fromStep + j] to to[j * toStep + i].
__attribute__((target("avx2"), always_inline)) inline void Transpose8(const std::uint32_t* from,
                                                                      std::ptrdiff_t fromStep, std::uint32_t* to,
                                                                      std::ptrdiff_t toStep) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(from + i * fromStep));
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x20);
    t[i + 4] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x31);
  }
  for (int j = 0; j < 8; ++j) _mm256_storeu_ps(reinterpret_cast<float*>(to + j * toStep), t[j]);
}

// kTilePixels whole rows of `width` pixels (`rows`) into a tile and back,
// 8 x 8 pixels at a time; the last width % 8 columns one by one.
__attribute__((target("avx2"))) void RowsToTileAvx2(const std::uint32_t* rows, int width, std::uint32_t* tile) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    for (int r = 0; r < kTilePixels; r += 8) Transpose8(rows + r * width + x, width, tile + x * kTilePixels + r, kTilePixels);
  }
  for (; x < width; ++x) {
    for (int r = 0; r < kTilePixels; ++r) tile[x * kTilePixels + r] = rows[r * width + x];
  }
}

__attribute__((target("avx2"))) void TileToRowsAvx2(const std::uint32_t* tile, int width, std::uint32_t* rows) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    for (int r = 0; r < kTilePixels; r += 8) Transpose8(tile + x * kTilePixels + r, kTilePixels, rows + r * width + x, width);
  }
  for (; x < width; ++x) {
    for (int r = 0; r < kTilePixels; ++r) rows[r * width + x] = tile[x * kTilePixels + r];
  }
}
#endif

#if defined(__x86_64__)
// Asked once at load; the processor model is read first, as this may run
// before the runtime's own start-up code does.
const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();
const bool kAvx512 = kAvx2 && __builtin_cpu_supports("avx512f");
#else
constexpr bool kAvx2 = false;
constexpr bool kAvx512 = false;
#endif

// One thread's buffers, made before any pass starts (so that a lack of
// memory is answered before anything is written): the gathered pixels and
// the forward pass of the lines, in the form each pass needs.
struct BlurWork {
  std::vector<std::uint32_t> tile;
  std::vector<float> causal;        // the vectorised form's
  std::vector<float> lanesFloat;    // the portable form's, single precision
  std::vector<double> lanesDouble;  // and double

  std::vector<double>& Lanes(double) { return lanesDouble; }
  std::vector<float>& Lanes(float) { return lanesFloat; }
};

template <class T>
bool Vectorised() {
  return std::is_same_v<T, float> && kAvx2;
}

// Filters kTile bytes of lanes of `length` samples in place. The responses
// decay towards zero after an edge (after a hundred black samples at a small
// radius they are below the smallest normal float): such values are taken as
// zero, as the processor would otherwise work them out many times slower.
// They are far below what could move an output level.
template <class T>
void BlurTile(const Deriche<T>& d, BlurWork& work, std::uint8_t* tile, int length, std::ptrdiff_t step) {
#if defined(__x86_64__)
  const unsigned int mode = _mm_getcsr();
  _mm_setcsr(mode | 0x8040);  // flush to zero, denormals are zero
  if constexpr (std::is_same_v<T, float>) {
    if (kAvx512) {
      BlurTileAvx512(d, tile, length, step, work.causal.data());
      _mm_setcsr(mode);
      return;
    }
    if (kAvx2) {
      BlurTileAvx2(d, tile, length, step, work.causal.data());
      _mm_setcsr(mode);
      return;
    }
  }
#endif
  BlurLanes(d, tile, tile, length, step, kTile, work.Lanes(T()).data());
#if defined(__x86_64__)
  _mm_setcsr(mode);
#endif
}

// Down the columns in place, kStripPixels columns a task: their rows are
// gathered into a tile, filtered, and put back.
template <class T>
void BlurColumns(float radius, std::uint8_t* image, int width, int height, std::vector<BlurWork>& works) {
  const Deriche<T> d = Coefficients<T>(radius);
  const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(width) * 4;
  constexpr std::ptrdiff_t step = kStripPixels * 4;
  const int strips = (width + kStripPixels - 1) / kStripPixels;
  ParallelLines(
      strips,
      [&](int strip, int slot) {
        BlurWork& work = works[static_cast<std::size_t>(slot)];
        const int x0 = strip * kStripPixels;
        const int bytes = std::min(kStripPixels, width - x0) * 4;
        auto* tile = reinterpret_cast<std::uint8_t*>(work.tile.data());
        std::uint8_t* column = image + x0 * 4;
        // The rows are further apart than a page: the hardware does not fetch
        // ahead across them, so the gather asks for a few rows ahead itself.
        // A whole strip is copied by a fixed size, which the compiler turns
        // into a few vector moves.
        constexpr int ahead = 32;
        const auto copy = [bytes](std::uint8_t* to, const std::uint8_t* from) {
          constexpr std::size_t whole = kStripPixels * 4;
          if (bytes == static_cast<int>(whole)) std::memcpy(to, from, whole);
          else std::memcpy(to, from, static_cast<std::size_t>(bytes));
        };
        for (int y = 0; y < height; ++y) {
          if (y + ahead < height) {
            for (int b = 0; b < bytes; b += 64) __builtin_prefetch(column + (y + ahead) * rowBytes + b);
          }
          copy(tile + y * step, column + y * rowBytes);
        }
        for (int l = 0; l < bytes; l += kTile) BlurTile(d, work, tile + l, height, step);
        for (int y = 0; y < height; ++y) copy(column + y * rowBytes, tile + y * step);
      },
      2, static_cast<int>(works.size()));  // a thread for two strips or more
}

// Along the rows in place, kTilePixels rows a task: the rows are turned into
// columns of a tile (pixel x of row r at x * kTilePixels + r), filtered as
// columns are, and turned back.
template <class T>
void BlurRows(float radius, std::uint8_t* image, int width, int height, std::vector<BlurWork>& works) {
  const Deriche<T> d = Coefficients<T>(radius);
  const int blocks = (height + kTilePixels - 1) / kTilePixels;
  ParallelLines(
      blocks,
      [&](int block, int slot) {
        BlurWork& work = works[static_cast<std::size_t>(slot)];
        const int y0 = block * kTilePixels;
        const int n = std::min(kTilePixels, height - y0);
        std::uint32_t* tile = work.tile.data();
        auto* rows = reinterpret_cast<std::uint32_t*>(image) + static_cast<std::size_t>(y0) * width;
#if defined(__x86_64__)
        const bool whole = kAvx2 && n == kTilePixels;
#else
        constexpr bool whole = false;
#endif
        if (whole) {
#if defined(__x86_64__)
          RowsToTileAvx2(rows, width, tile);
#endif
        } else {
          for (int x = 0; x < width; ++x) {
            std::uint32_t* t = tile + static_cast<std::size_t>(x) * kTilePixels;
            for (int r = 0; r < n; ++r) t[r] = rows[static_cast<std::size_t>(r) * width + x];
          }
        }
        BlurTile(d, work, reinterpret_cast<std::uint8_t*>(tile), width, kTile);
        if (whole) {
#if defined(__x86_64__)
          TileToRowsAvx2(tile, width, rows);
#endif
        } else {
          for (int x = 0; x < width; ++x) {
            const std::uint32_t* t = tile + static_cast<std::size_t>(x) * kTilePixels;
            for (int r = 0; r < n; ++r) rows[static_cast<std::size_t>(r) * width + x] = t[r];
          }
        }
      },
      2, static_cast<int>(works.size()));  // a thread for two blocks or more
}

}  // namespace

bool GaussianBlur(Bitmap& bitmap, float radiusX, float radiusY) {
  const int w = bitmap.Width(), h = bitmap.Height();
  const bool down = radiusY > 0, across = radiusX > 0;
  if (w <= 0 || h <= 0 || (!down && !across)) return true;
  const bool doubleY = down && radiusY >= kDoubleRadius, doubleX = across && radiusX >= kDoubleRadius;
  const bool floatY = down && !doubleY, floatX = across && !doubleX;
  std::vector<BlurWork> works;
  try {
    works.resize(static_cast<std::size_t>(ImageObj::LineThreads()));
    const std::size_t longest = static_cast<std::size_t>(std::max(w, h));
    for (BlurWork& work : works) {
      work.tile.resize(longest * kStripPixels);
      if ((floatX || floatY) && Vectorised<float>()) work.causal.resize(longest * 32);
      if ((floatX || floatY) && !Vectorised<float>()) work.lanesFloat.resize(kTile * (longest + 8));
      if (doubleX || doubleY) work.lanesDouble.resize(kTile * (longest + 8));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Both passes in place: every task owns its columns or rows alone.
  auto* image = reinterpret_cast<std::uint8_t*>(bitmap.Pixels());
  if (floatY) BlurColumns<float>(radiusY, image, w, h, works);
  if (doubleY) BlurColumns<double>(radiusY, image, w, h, works);
  if (floatX) BlurRows<float>(radiusX, image, w, h, works);
  if (doubleX) BlurRows<double>(radiusX, image, w, h, works);
  return true;
}

}  // namespace PsxImageFilter
