#include "platform/raster/draw.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/raster/blend.h"

namespace velk::raster {

using detail::BlendOver;
using detail::Premul;
using detail::ToPremul;

namespace {

// The source area that sampling reads, in whole pixels of the source bitmap.
struct Span {
  std::int32_t begin = 0, end = 0;
  std::int32_t size() const { return end - begin; }
};

Span SourceSpan(float origin, float size, std::int32_t limit) {
  Span s;
  s.begin = std::max<std::int32_t>(0, static_cast<std::int32_t>(std::floor(origin)));
  s.end = std::min<std::int32_t>(limit, static_cast<std::int32_t>(std::ceil(origin + size)));
  return s;
}

// Index of source pixel k inside span, or -1 for a transparent sample.
std::int32_t WrapIndex(std::int64_t k, const Span& span, bool mirror) {
  const std::int64_t n = span.size();
  std::int64_t i = k - span.begin;
  if (mirror) {
    const std::int64_t period = 2 * n;
    i %= period;
    if (i < 0) i += period;
    if (i >= n) i = period - 1 - i;
  } else if (i < 0 || i >= n) {
    return -1;
  }
  return static_cast<std::int32_t>(i);
}

float Cubic(float x) {  // Keys, a = -0.5
  constexpr float a = -0.5f;
  x = std::fabs(x);
  if (x <= 1.0f) return ((a + 2.0f) * x - (a + 3.0f)) * x * x + 1.0f;
  if (x < 2.0f) return ((a * x - 5.0f * a) * x + 8.0f * a) * x - 4.0f * a;
  return 0.0f;
}

float Triangle(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

struct Tap {
  std::int32_t index;  // into the span, -1 transparent
  float weight;
};

// The taps of every destination pixel along one axis.
struct AxisTaps {
  std::vector<std::uint32_t> first;  // first[i]..first[i+1] index taps
  std::vector<Tap> taps;
};

// Taps for one sample centred at continuous source coordinate u.
void SampleTaps(double u, double filter_scale, InterpolationMode mode, const Span& span, bool mirror,
                std::vector<Tap>* out) {
  if (mode == InterpolationModeNearestNeighbor) {
    out->push_back(Tap{WrapIndex(static_cast<std::int64_t>(std::floor(u)), span, mirror), 1.0f});
    return;
  }
  const bool cubic = mode == InterpolationModeBicubic || mode == InterpolationModeHighQualityBicubic ||
                     mode == InterpolationModeHighQuality;
  const double radius = (cubic ? 2.0 : 1.0) * filter_scale;
  const double t = u - 0.5;  // pixel k has its centre at k + 0.5
  const auto lo = static_cast<std::int64_t>(std::ceil(t - radius));
  const auto hi = static_cast<std::int64_t>(std::floor(t + radius));
  const std::size_t start = out->size();
  float sum = 0.0f;
  for (std::int64_t k = lo; k <= hi; ++k) {
    const auto x = static_cast<float>((static_cast<double>(k) - t) / filter_scale);
    const float w = cubic ? Cubic(x) : Triangle(x);
    if (w == 0.0f) continue;
    out->push_back(Tap{WrapIndex(k, span, mirror), w});
    sum += w;
  }
  if (out->size() == start || sum == 0.0f) {
    out->resize(start);
    out->push_back(Tap{WrapIndex(static_cast<std::int64_t>(std::floor(u)), span, mirror), 1.0f});
    return;
  }
  for (std::size_t i = start; i < out->size(); ++i) (*out)[i].weight /= sum;
}

double FilterScale(InterpolationMode mode, double scale) {
  const bool high_quality = mode == InterpolationModeHighQualityBicubic ||
                            mode == InterpolationModeHighQualityBilinear || mode == InterpolationModeHighQuality;
  return high_quality && scale > 1.0 ? scale : 1.0;
}

AxisTaps BuildAxis(std::int32_t dst_begin, std::int32_t dst_end, double dest_origin, double dest_size,
                   double src_origin, double src_size, const Span& span, InterpolationMode mode, bool mirror) {
  AxisTaps axis;
  const double scale = src_size / dest_size;
  const double filter_scale = FilterScale(mode, scale);
  axis.first.reserve(static_cast<std::size_t>(dst_end - dst_begin) + 1);
  for (std::int32_t d = dst_begin; d < dst_end; ++d) {
    axis.first.push_back(static_cast<std::uint32_t>(axis.taps.size()));
    const double u = src_origin + (d + 0.5 - dest_origin) * scale;
    SampleTaps(u, filter_scale, mode, span, mirror, &axis.taps);
  }
  axis.first.push_back(static_cast<std::uint32_t>(axis.taps.size()));
  return axis;
}

// First and last destination pixel whose centre lies in [origin, origin + size).
Span DestSpan(double origin, double size, std::int32_t limit) {
  Span s;
  s.begin = static_cast<std::int32_t>(std::clamp(std::ceil(origin - 0.5), 0.0, static_cast<double>(limit)));
  s.end = static_cast<std::int32_t>(std::clamp(std::ceil(origin + size - 0.5), 0.0, static_cast<double>(limit)));
  if (s.end < s.begin) s.end = s.begin;
  return s;
}

// Narrows destination spans to a clip rectangle (possibly to nothing).
void ClipSpans(const Rect& clip, Span* xs, Span* ys) {
  xs->begin = static_cast<std::int32_t>(std::max<std::int64_t>(xs->begin, clip.X));
  xs->end = static_cast<std::int32_t>(std::min<std::int64_t>(xs->end, std::int64_t{clip.X} + clip.Width));
  ys->begin = static_cast<std::int32_t>(std::max<std::int64_t>(ys->begin, clip.Y));
  ys->end = static_cast<std::int32_t>(std::min<std::int64_t>(ys->end, std::int64_t{clip.Y} + clip.Height));
  if (xs->end < xs->begin) xs->end = xs->begin;
  if (ys->end < ys->begin) ys->end = ys->begin;
}

// One source row as premultiplied floats in the pixel's memory order (b, g,
// r, a per pixel), the same values ToPremul gives: alpha as it is, each
// colour times alpha / 255 (exactly itself when alpha is 255).
void PremulRow(const Bitmap& src, std::int32_t y, const Span& xs, float* out) {
  const ARGB* row = src.Row(y) + xs.begin;
  const std::int32_t n = xs.size();
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // One pixel: bytes widened to floats, times (k, k, k, 1) unless opaque.
  auto one = [&](std::int32_t x) {
    const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(row[x])), zero), zero);
    __m128 f = _mm_cvtepi32_ps(v);
    const std::uint32_t alpha = AlphaOf(row[x]);
    if (alpha != 255) {
      const float k = static_cast<float>(alpha) / 255.0f;
      f = _mm_mul_ps(f, _mm_set_ps(1.0f, k, k, k));
    }
    _mm_storeu_ps(out + 4 * x, f);
  };
  const __m128i alpha_bits = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  std::int32_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(four, alpha_bits), alpha_bits)) != 0xFFFF) {
      for (std::int32_t i = 0; i < 4; ++i) one(x + i);
      continue;
    }
    // Four opaque pixels at once.
    const __m128i lo = _mm_unpacklo_epi8(four, zero), hi = _mm_unpackhi_epi8(four, zero);
    float* o = out + 4 * x;
    _mm_storeu_ps(o, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    _mm_storeu_ps(o + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    _mm_storeu_ps(o + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    _mm_storeu_ps(o + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  }
  for (; x < n; ++x) one(x);
#else
  for (std::int32_t x = 0; x < n; ++x) {
    const Premul p = ToPremul(row[x]);
    out[4 * x] = p.b;
    out[4 * x + 1] = p.g;
    out[4 * x + 2] = p.r;
    out[4 * x + 3] = p.a;
  }
#endif
}

// The horizontal taps laid out for the filter loop: every destination column
// has the same number of taps (the most any column has), a tap outside the
// source (index -1) and the padding at the end of a shorter list read pixel 0
// with weight 0. Adding 0 x a finite value leaves a sum exactly as it was, so
// each column's sum is the one its own taps give, in the same order.
struct PackedTaps {
  std::size_t width = 0;  // taps per column
  std::vector<std::int32_t> offset;  // float offset (4 x index) of each tap's pixel
  std::vector<float> weight;
};

PackedTaps PackTaps(const AxisTaps& axis, std::size_t cols) {
  PackedTaps packed;
  for (std::size_t c = 0; c < cols; ++c) packed.width = std::max<std::size_t>(packed.width, axis.first[c + 1] - axis.first[c]);
  packed.offset.assign(cols * packed.width, 0);
  packed.weight.assign(cols * packed.width, 0.0f);
  for (std::size_t c = 0; c < cols; ++c) {
    std::size_t slot = c * packed.width;
    for (std::uint32_t t = axis.first[c]; t < axis.first[c + 1]; ++t, ++slot) {
      const Tap& tap = axis.taps[t];
      if (tap.index < 0) continue;
      packed.offset[slot] = 4 * tap.index;
      packed.weight[slot] = tap.weight;
    }
  }
  return packed;
}

// out (4 floats per column) = the taps of each column over the premultiplied
// row. Each channel is summed tap by tap as weight x value, in tap order; the
// vector form only runs four channels and four columns side by side, with
// separate multiply and add (a fused multiply-add would round differently).
void FilterRow(const PackedTaps& h, std::size_t cols, const float* premul, float* out) {
  const std::size_t n = h.width;
  std::size_t c = 0;
#if defined(__SSE2__)
  for (; c + 4 <= cols; c += 4) {
    const std::int32_t* o = h.offset.data() + c * n;
    const float* w = h.weight.data() + c * n;
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
    for (std::size_t t = 0; t < n; ++t) {
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_set1_ps(w[t]), _mm_loadu_ps(premul + o[t])));
      s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_set1_ps(w[n + t]), _mm_loadu_ps(premul + o[n + t])));
      s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_set1_ps(w[2 * n + t]), _mm_loadu_ps(premul + o[2 * n + t])));
      s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_set1_ps(w[3 * n + t]), _mm_loadu_ps(premul + o[3 * n + t])));
    }
    _mm_storeu_ps(out + 4 * c, s0);
    _mm_storeu_ps(out + 4 * c + 4, s1);
    _mm_storeu_ps(out + 4 * c + 8, s2);
    _mm_storeu_ps(out + 4 * c + 12, s3);
  }
  for (; c < cols; ++c) {
    const std::int32_t* o = h.offset.data() + c * n;
    const float* w = h.weight.data() + c * n;
    __m128 s = _mm_setzero_ps();
    for (std::size_t t = 0; t < n; ++t) s = _mm_add_ps(s, _mm_mul_ps(_mm_set1_ps(w[t]), _mm_loadu_ps(premul + o[t])));
    _mm_storeu_ps(out + 4 * c, s);
  }
#else
  for (; c < cols; ++c) {
    const std::int32_t* o = h.offset.data() + c * n;
    const float* w = h.weight.data() + c * n;
    float c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const float* p = premul + o[t];
      c0 += w[t] * p[0];
      c1 += w[t] * p[1];
      c2 += w[t] * p[2];
      c3 += w[t] * p[3];
    }
    out[4 * c] = c0;
    out[4 * c + 1] = c1;
    out[4 * c + 2] = c2;
    out[4 * c + 3] = c3;
  }
#endif
}

}  // namespace

void FillRectangle(Bitmap& bitmap, const Rect& rect, ARGB colour, CompositingMode mode) {
  const std::int64_t x0 = std::max<std::int64_t>(0, rect.X), y0 = std::max<std::int64_t>(0, rect.Y);
  const std::int64_t x1 = std::min<std::int64_t>(bitmap.Width(), std::int64_t{rect.X} + rect.Width);
  const std::int64_t y1 = std::min<std::int64_t>(bitmap.Height(), std::int64_t{rect.Y} + rect.Height);
  const Premul p = ToPremul(colour);
  for (std::int64_t y = y0; y < y1; ++y) {
    ARGB* row = bitmap.Row(static_cast<std::int32_t>(y));
    for (std::int64_t x = x0; x < x1; ++x) {
      row[x] = mode == CompositingModeSourceCopy ? colour : BlendOver(row[x], p);
    }
  }
}

Status RotateFlip(Bitmap& bitmap, RotateFlipType type) {
  if (type < RotateNoneFlipNone || type > Rotate270FlipX) return InvalidParameter;
  const int turns = type & 3;
  const bool flip_x = (type & 4) != 0;
  if (turns == 0 && !flip_x) return Ok;
  const std::int32_t w = bitmap.Width(), h = bitmap.Height();
  const std::int32_t nw = (turns % 2) ? h : w, nh = (turns % 2) ? w : h;
  std::unique_ptr<Bitmap> turned;
  if (Status s = Bitmap::Create(nw, nh, &turned); s != Ok) return s;
  for (std::int32_t y = 0; y < h; ++y) {
    const ARGB* row = bitmap.Row(y);
    for (std::int32_t x = 0; x < w; ++x) {
      std::int32_t tx, ty;
      switch (turns) {
        case 0: tx = x; ty = y; break;
        case 1: tx = h - 1 - y; ty = x; break;
        case 2: tx = w - 1 - x; ty = h - 1 - y; break;
        default: tx = y; ty = w - 1 - x; break;
      }
      if (flip_x) tx = nw - 1 - tx;
      turned->Row(ty)[tx] = row[x];
    }
  }
  bitmap.SwapPixels(*turned);
  return Ok;
}

Status DrawImageRect(Bitmap& dst, const RectF& dest, const Bitmap& src, const RectF& src_rect,
                     const DrawOptions& options) {
  if (!(dest.Width > 0) || !(dest.Height > 0) || !(src_rect.Width > 0) || !(src_rect.Height > 0)) {
    return InvalidParameter;
  }
  const Span sx = SourceSpan(src_rect.X, src_rect.Width, src.Width());
  const Span sy = SourceSpan(src_rect.Y, src_rect.Height, src.Height());
  if (sx.size() <= 0 || sy.size() <= 0) return InvalidParameter;
  Span dx = DestSpan(dest.X, dest.Width, dst.Width());
  Span dy = DestSpan(dest.Y, dest.Height, dst.Height());
  if (options.clipped) ClipSpans(options.clip, &dx, &dy);
  if (dx.size() <= 0 || dy.size() <= 0) return Ok;
  const bool mirror = options.wrap != WrapModeClamp;
  try {
    const AxisTaps h = BuildAxis(dx.begin, dx.end, dest.X, dest.Width, src_rect.X, src_rect.Width, sx,
                                 options.interpolation, mirror);
    const AxisTaps v = BuildAxis(dy.begin, dy.end, dest.Y, dest.Height, src_rect.Y, src_rect.Height, sy,
                                 options.interpolation, mirror);
    const std::size_t cols = static_cast<std::size_t>(dx.size());
    // Horizontally filtered source rows, made on first use and dropped once
    // no later destination row can need them (tap rows never move back).
    std::vector<std::vector<float>> filtered(static_cast<std::size_t>(sy.size()));
    std::vector<float> premul(static_cast<std::size_t>(sx.size()) * 4);
    std::vector<float> acc(cols * 4);
    std::int32_t released = 0;
    const PackedTaps packed = PackTaps(h, cols);
    auto filtered_row = [&](std::int32_t r) -> const std::vector<float>& {
      std::vector<float>& row = filtered[static_cast<std::size_t>(r)];
      if (row.empty()) {
        PremulRow(src, sy.begin + r, sx, premul.data());
        row.resize(cols * 4);
        FilterRow(packed, cols, premul.data(), row.data());
      }
      return row;
    };
    for (std::int32_t j = 0; j < dy.size(); ++j) {
      std::int32_t lowest = sy.size();
      for (std::uint32_t t = v.first[j]; t < v.first[j + 1]; ++t) {
        if (v.taps[t].index >= 0) lowest = std::min(lowest, v.taps[t].index);
      }
      for (; released < lowest; ++released) std::vector<float>().swap(filtered[static_cast<std::size_t>(released)]);
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::uint32_t t = v.first[j]; t < v.first[j + 1]; ++t) {
        const Tap& tap = v.taps[t];
        if (tap.index < 0) continue;
        const std::vector<float>& row = filtered_row(tap.index);
        for (std::size_t k = 0; k < cols * 4; ++k) acc[k] += tap.weight * row[k];
      }
      ARGB* out = dst.Row(dy.begin + j) + dx.begin;
      for (std::size_t c = 0; c < cols; ++c) {
        const float k = options.alpha_scale;
        out[c] = BlendOver(out[c], Premul{acc[4 * c + 3] * k, acc[4 * c + 2] * k, acc[4 * c + 1] * k, acc[4 * c] * k});
      }
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  return Ok;
}

Status DrawImagePoints(Bitmap& dst, const PointF points[3], const Bitmap& src, const RectF& src_rect,
                       const DrawOptions& options) {
  if (points == nullptr || !(src_rect.Width > 0) || !(src_rect.Height > 0)) return InvalidParameter;
  const Span sx = SourceSpan(src_rect.X, src_rect.Width, src.Width());
  const Span sy = SourceSpan(src_rect.Y, src_rect.Height, src.Height());
  if (sx.size() <= 0 || sy.size() <= 0) return InvalidParameter;
  const double p0x = points[0].X, p0y = points[0].Y;
  const double ex_x = (points[1].X - p0x) / src_rect.Width, ex_y = (points[1].Y - p0y) / src_rect.Width;
  const double ey_x = (points[2].X - p0x) / src_rect.Height, ey_y = (points[2].Y - p0y) / src_rect.Height;
  const double det = ex_x * ey_y - ex_y * ey_x;
  if (!(std::fabs(det) > 1e-12)) return InvalidParameter;
  const double xs[4] = {p0x, points[1].X, points[2].X, points[1].X + points[2].X - p0x};
  const double ys[4] = {p0y, points[1].Y, points[2].Y, points[1].Y + points[2].Y - p0y};
  const double min_x = *std::min_element(xs, xs + 4), max_x = *std::max_element(xs, xs + 4);
  const double min_y = *std::min_element(ys, ys + 4), max_y = *std::max_element(ys, ys + 4);
  Span bx, by;
  bx.begin = static_cast<std::int32_t>(std::clamp(std::floor(min_x) - 1, 0.0, double(dst.Width())));
  bx.end = static_cast<std::int32_t>(std::clamp(std::ceil(max_x) + 1, 0.0, double(dst.Width())));
  by.begin = static_cast<std::int32_t>(std::clamp(std::floor(min_y) - 1, 0.0, double(dst.Height())));
  by.end = static_cast<std::int32_t>(std::clamp(std::ceil(max_y) + 1, 0.0, double(dst.Height())));
  if (options.clipped) ClipSpans(options.clip, &bx, &by);
  const std::int32_t x0 = bx.begin, x1 = bx.end, y0 = by.begin, y1 = by.end;
  const bool mirror = options.wrap != WrapModeClamp;
  // Scale of the mapping along each source axis, for widening when shrinking.
  const double fx = FilterScale(options.interpolation, 1.0 / std::hypot(ex_x, ex_y));
  const double fy = FilterScale(options.interpolation, 1.0 / std::hypot(ey_x, ey_y));
  try {
    std::vector<Tap> tx, ty;
    for (std::int32_t y = y0; y < y1; ++y) {
      ARGB* out = dst.Row(y);
      for (std::int32_t x = x0; x < x1; ++x) {
        const double qx = x + 0.5 - p0x, qy = y + 0.5 - p0y;
        const double u = (qx * ey_y - qy * ey_x) / det + src_rect.X;
        const double v = (ex_x * qy - ex_y * qx) / det + src_rect.Y;
        if (u < sx.begin - 2.0 * fx - 1 || u > sx.end + 2.0 * fx + 1 || v < sy.begin - 2.0 * fy - 1 ||
            v > sy.end + 2.0 * fy + 1) {
          continue;
        }
        tx.clear();
        ty.clear();
        SampleTaps(u, fx, options.interpolation, sx, mirror, &tx);
        SampleTaps(v, fy, options.interpolation, sy, mirror, &ty);
        Premul sum;
        for (const Tap& b : ty) {
          if (b.index < 0) continue;
          const ARGB* row = src.Row(sy.begin + b.index) + sx.begin;
          for (const Tap& a : tx) {
            if (a.index < 0) continue;
            const Premul p = ToPremul(row[a.index]);
            const float w = a.weight * b.weight;
            sum.a += w * p.a;
            sum.r += w * p.r;
            sum.g += w * p.g;
            sum.b += w * p.b;
          }
        }
        const float k = options.alpha_scale;
        sum = Premul{sum.a * k, sum.r * k, sum.g * k, sum.b * k};
        if (sum.a < 0.5f / 255.0f) continue;
        out[x] = BlendOver(out[x], sum);
      }
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  return Ok;
}

Status FillRectangleLinearGradient(Bitmap& bitmap, const Rect& rect, const PointF& p1, const PointF& p2, ARGB c1,
                                   ARGB c2, WrapMode wrap) {
  const double vx = double(p2.X) - p1.X, vy = double(p2.Y) - p1.Y;
  const double length2 = vx * vx + vy * vy;
  if (!(length2 > 0) || !std::isfinite(length2)) return InvalidParameter;
  const std::int64_t x0 = std::max<std::int64_t>(0, rect.X), y0 = std::max<std::int64_t>(0, rect.Y);
  const std::int64_t x1 = std::min<std::int64_t>(bitmap.Width(), std::int64_t{rect.X} + rect.Width);
  const std::int64_t y1 = std::min<std::int64_t>(bitmap.Height(), std::int64_t{rect.Y} + rect.Height);
  auto lerp = [](std::uint32_t a, std::uint32_t b, double t) {
    return static_cast<std::uint32_t>(std::lround(a + (double(b) - a) * t));
  };
  for (std::int64_t y = y0; y < y1; ++y) {
    ARGB* row = bitmap.Row(static_cast<std::int32_t>(y));
    for (std::int64_t x = x0; x < x1; ++x) {
      double t = ((x - p1.X) * vx + (y - p1.Y) * vy) / length2;
      if (wrap == WrapModeClamp) {
        t = std::clamp(t, 0.0, 1.0);
      } else {
        t -= std::floor(t);
      }
      const ARGB c = MakeArgb(lerp(AlphaOf(c1), AlphaOf(c2), t), lerp(RedOf(c1), RedOf(c2), t),
                              lerp(GreenOf(c1), GreenOf(c2), t), lerp(BlueOf(c1), BlueOf(c2), t));
      row[x] = BlendOver(row[x], ToPremul(c));
    }
  }
  return Ok;
}

namespace {

// Calls blend(out, in) for each pixel of src placed at (x, y) that falls
// inside dst: out is dst's pixel, in src's.
template <typename Blend>
void ForEachOverlappingPixel(Bitmap& dst, const Bitmap& src, std::int32_t x, std::int32_t y, Blend blend) {
  const std::int64_t x0 = std::max<std::int64_t>(0, x), y0 = std::max<std::int64_t>(0, y);
  const std::int64_t x1 = std::min<std::int64_t>(dst.Width(), std::int64_t{x} + src.Width());
  const std::int64_t y1 = std::min<std::int64_t>(dst.Height(), std::int64_t{y} + src.Height());
  for (std::int64_t j = y0; j < y1; ++j) {
    ARGB* out = dst.Row(static_cast<std::int32_t>(j));
    const ARGB* in = src.Row(static_cast<std::int32_t>(j - y));
    for (std::int64_t i = x0; i < x1; ++i) blend(out[i], in[i - x]);
  }
}

}  // namespace

void DrawImageAt(Bitmap& dst, const Bitmap& src, std::int32_t x, std::int32_t y, float alpha_scale) {
  ForEachOverlappingPixel(dst, src, x, y, [alpha_scale](ARGB& out, ARGB s) {
    if (alpha_scale == 1.0f && AlphaOf(s) == 255) {
      out = s;
      return;
    }
    Premul p = ToPremul(s);
    p = Premul{p.a * alpha_scale, p.r * alpha_scale, p.g * alpha_scale, p.b * alpha_scale};
    out = BlendOver(out, p);
  });
}

ColorMatrix ColorMatrix::Identity() {
  ColorMatrix id{};
  for (int i = 0; i < 5; ++i) id.m[i][i] = 1.0f;
  return id;
}

ARGB ApplyColorMatrix(ARGB colour, const ColorMatrix& matrix) {
  const float v[5] = {RedOf(colour) / 255.0f, GreenOf(colour) / 255.0f, BlueOf(colour) / 255.0f,
                      AlphaOf(colour) / 255.0f, 1.0f};
  std::uint32_t out[4];
  for (int j = 0; j < 4; ++j) {
    float sum = 0.0f;
    for (int i = 0; i < 5; ++i) sum += v[i] * matrix.m[i][j];
    out[j] = detail::Round255(sum * 255.0f);
  }
  return MakeArgb(out[3], out[0], out[1], out[2]);
}

void DrawImageAt(Bitmap& dst, const Bitmap& src, std::int32_t x, std::int32_t y, const ColorMatrix& matrix) {
  ForEachOverlappingPixel(dst, src, x, y, [&matrix](ARGB& out, ARGB in) {
    const ARGB s = ApplyColorMatrix(in, matrix);
    out = AlphaOf(s) == 255 ? s : BlendOver(out, ToPremul(s));
  });
}

}  // namespace velk::raster
