#include "image/named_effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/color_matrix.h"
#include "image/effect_params.h"
#include "image/parallel_lines.h"
#include "image/spatial_filter.h"
#include "platform/raster/draw.h"
#include "platform/win32/crt_rand.h"

namespace ImageObj {

using velk::raster::AlphaOf;
using velk::raster::BlueOf;
using velk::raster::GreenOf;
using velk::raster::MakeArgb;
using velk::raster::RedOf;

namespace {

int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// x / 255 to the nearest integer.
int Div255(int x) { return ((x + 128) + ((x + 128) >> 8)) >> 8; }

// The copy drawn back through the matrix onto the cleared bitmap.
void ApplyMatrix(Bitmap& bitmap, const CColorMatrix& matrix) {
  std::unique_ptr<Bitmap> copy = CopyOf(bitmap);
  if (!copy) return;
  FillBitmapColor(bitmap, 0, false);
  velk::raster::DrawImageAt(bitmap, *copy, 0, 0, matrix.raw());
}

CColorMatrix FixedMatrix(const float rows[5][5]) {
  CColorMatrix m;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) m.at(i, j) = rows[i][j];
  }
  return m;
}

// Gamma correction of the colour channels; a value the drawing refuses
// (outside 0.1..5) leaves the image unchanged.
void ApplyGamma(Bitmap& bitmap, float gamma) {
  if (!(gamma >= 0.1f && gamma <= 5.0f)) return;
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    table[i] = static_cast<std::uint8_t>(std::lround(std::pow(i / 255.0, static_cast<double>(gamma)) * 255.0));
  }
  ARGB* p = bitmap.Pixels();
  const std::size_t n = static_cast<std::size_t>(bitmap.Width()) * bitmap.Height();
  for (std::size_t i = 0; i < n; ++i) {
    if (AlphaOf(p[i]) == 0) {
      p[i] = 0;
      continue;
    }
    p[i] = MakeArgb(AlphaOf(p[i]), table[RedOf(p[i])], table[GreenOf(p[i])], table[BlueOf(p[i])]);
  }
}

// The first level from below (and from above) at which the running share of
// the histogram reaches the percentages; 0 and 255 when never reached.
void FindLevels(const std::array<std::uint64_t, 256>& histogram, double total, double lowPercent,
                double highPercent, int& low, int& high) {
  low = 0;
  high = 255;
  std::uint64_t sum = 0;
  for (int i = 0; i < 256; ++i) {
    sum += histogram[i];
    if (static_cast<double>(sum) * 100.0 / total >= lowPercent) {
      low = i;
      break;
    }
  }
  sum = 0;
  for (int j = 255; j >= 0; --j) {
    sum += histogram[j];
    if (static_cast<double>(sum) * 100.0 / total >= highPercent) {
      high = j;
      break;
    }
  }
}

}  // namespace

std::unique_ptr<Bitmap> CopyOf(const Bitmap& bitmap) {
  std::unique_ptr<Bitmap> copy;
  if (bitmap.Clone(&copy) != velk::raster::Ok) return nullptr;
  return copy;
}

void FillBitmapColor(Bitmap& bitmap, ARGB colour, bool keepAlpha) {
  ARGB* p = bitmap.Pixels();
  const std::size_t n = static_cast<std::size_t>(bitmap.Width()) * bitmap.Height();
  for (std::size_t i = 0; i < n; ++i) p[i] = keepAlpha ? (p[i] & 0xFF000000u) | (colour & 0x00FFFFFFu) : colour;
}

void CopyBitmapPixels(const Bitmap& source, Bitmap& destination) {
  if (source.Width() != destination.Width() || source.Height() != destination.Height()) return;
  std::memcpy(destination.Pixels(), source.Pixels(),
              static_cast<std::size_t>(source.Width()) * source.Height() * sizeof(ARGB));
}

void DrawLayerAlpha(Bitmap& target, const Bitmap& layer, int opacity) {
  velk::raster::DrawImageAt(target, layer, 0, 0, static_cast<float>(Clamp255(opacity)) / 255.0f);
}

ARGB ComposeOver(ARGB base, ARGB source) {
  const int ab = AlphaOf(base), as = AlphaOf(source);
  const int ao = ab + Div255(as * (255 - ab));
  if (ao == as) return source;
  const double f = static_cast<double>(as) / ao;
  const auto mix = [&](int s, int b) { return Clamp255(static_cast<int>(f * s + (1 - f) * b + 0.0001)); };
  return MakeArgb(Clamp255(ao), mix(RedOf(source), RedOf(base)), mix(GreenOf(source), GreenOf(base)),
                  mix(BlueOf(source), BlueOf(base)));
}

int BlendMultiply(int b, int l) { return b * l / 255; }
int BlendColorDodge(int b, int l) { return b * 256 / (256 - l); }
int BlendWhitening(int b, int l) { return l <= 128 ? (l + 128) * b / 256 : 255 - (255 - b) * (383 - l) / 256; }
int BlendGlow(int b, int l) {
  const int s = 255 - (255 - b) * (255 - l) / 255;
  return ((255 - b) * l + s) * b / 255;
}

void BlendLayer(Bitmap& base, const Bitmap& layer, int opacity, BlendMode mode) {
  if (base.Width() != layer.Width() || base.Height() != layer.Height()) return;
  ARGB* out = base.Pixels();
  const ARGB* in = layer.Pixels();
  const std::size_t n = static_cast<std::size_t>(base.Width()) * base.Height();
  for (std::size_t i = 0; i < n; ++i) {
    const ARGB l = in[i];
    if (AlphaOf(l) == 0) continue;
    const ARGB b = out[i];
    if (AlphaOf(b) == 0) {
      out[i] = l;
      continue;
    }
    const int alpha = AlphaOf(l) * opacity / 255;
    const ARGB blended = MakeArgb(alpha, Clamp255(mode(RedOf(b), RedOf(l))), Clamp255(mode(GreenOf(b), GreenOf(l))),
                                  Clamp255(mode(BlueOf(b), BlueOf(l))));
    out[i] = ComposeOver(b, blended);
  }
}

void AdjustColor(Bitmap& bitmap, int contrast, int brightness, int saturation, int hue, int gamma) {
  const float k = std::pow((contrast + 100) / 100.0f, 2.0f);
  const float bn = brightness / 100.0f;
  CColorMatrix m = CColorMatrix::Diagonal(k, k, k, 1, 1);
  m.at(4, 0) = m.at(4, 1) = m.at(4, 2) = (1 - k) / 2;
  m.Translate(bn, bn, bn, 0);
  m.SetSaturation((saturation + 100) / 100.0f);
  m.RotateHue(hue * 1.8f);
  ApplyMatrix(bitmap, m);
  if (gamma != 0) {
    std::unique_ptr<Bitmap> copy = CopyOf(bitmap);
    if (!copy) return;
    ApplyGamma(*copy, std::pow((gamma + 100) / 100.0f, 2.0f));
    CopyBitmapPixels(*copy, bitmap);
  }
}

void Negative(Bitmap& bitmap) {
  static const float rows[5][5] = {
      {-1, 0, 0, 0, 0}, {0, -1, 0, 0, 0}, {0, 0.01f, -1, 0, 0}, {0, 0, 0, 1, 0}, {1, 1, 1, 0, 1}};
  ApplyMatrix(bitmap, FixedMatrix(rows));
}

void GrayScale(Bitmap& bitmap) {
  static const float rows[5][5] = {{0.3f, 0.3f, 0.3f, 0, 0},
                                   {0.59f, 0.59f, 0.59f, 0, 0},
                                   {0.11f, 0.11f, 0.11f, 0, 0},
                                   {0, 0, 0, 1, 0},
                                   {0, 0, 0, 0, 1}};
  ApplyMatrix(bitmap, FixedMatrix(rows));
}

void AutoLevel(Bitmap& bitmap, double lowPercent, double highPercent) {
  std::array<std::array<std::uint64_t, 256>, 3> histogram{};
  ARGB* p = bitmap.Pixels();
  const std::size_t n = static_cast<std::size_t>(bitmap.Width()) * bitmap.Height();
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    if (AlphaOf(p[i]) == 0) continue;
    ++histogram[0][RedOf(p[i])];
    ++histogram[1][GreenOf(p[i])];
    ++histogram[2][BlueOf(p[i])];
  }
  std::array<std::array<std::uint8_t, 256>, 3> table{};
  for (int c = 0; c < 3; ++c) {
    int low, high;
    FindLevels(histogram[c], static_cast<double>(n), lowPercent, highPercent, low, high);
    const double factor = low >= high ? 255.0 : 255.0 / (high - low);
    for (int k = 0; k < 256; ++k) {
      if (k < low) table[c][k] = 0;
      else if (k > high) table[c][k] = 255;
      else table[c][k] = static_cast<std::uint8_t>(Clamp255(static_cast<int>(factor * (k - low))));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = MakeArgb(AlphaOf(p[i]), table[0][RedOf(p[i])], table[1][GreenOf(p[i])], table[2][BlueOf(p[i])]);
  }
}

void EffectAutoLevel(CBaseImage* image, IImageParam* params) {
  const double low = ReadRealParam(params, u"low-percent", 0, 0, 100);
  const double high = ReadRealParam(params, u"high-percent", 0, 0, 100);
  AutoLevel(*image->GetBitmap(), low, high);
}

void EffectAutoContrast(CBaseImage* image, IImageParam* params) {
  const double lowPercent = ReadRealParam(params, u"low-percent", 0, 0, 100);
  const double highPercent = ReadRealParam(params, u"high-percent", 0, 0, 100);
  Bitmap& bitmap = *image->GetBitmap();
  ARGB* p = bitmap.Pixels();
  const std::size_t n = static_cast<std::size_t>(bitmap.Width()) * bitmap.Height();
  if (n == 0) return;
  std::array<std::uint64_t, 256> histogram{};
  for (std::size_t i = 0; i < n; ++i) {
    if (AlphaOf(p[i]) != 0) ++histogram[(RedOf(p[i]) + GreenOf(p[i]) + BlueOf(p[i])) / 3];
  }
  int low, high;
  FindLevels(histogram, static_cast<double>(n), lowPercent, highPercent, low, high);
  const int g = high == low ? 1 : high - low;
  std::array<int, 256> table{};
  for (int k = 0; k < 256; ++k) {
    if (k > high) table[k] = 255;
    else if (k < low) table[k] = 0;
    else table[k] = 255 * (k - low) / g;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const int r = RedOf(p[i]), gr = GreenOf(p[i]), b = BlueOf(p[i]);
    const int v = (r + gr + b) / 3;
    if (v == 0) {
      const int t = Clamp255(table[0]);
      p[i] = MakeArgb(AlphaOf(p[i]), t, t, t);
      continue;
    }
    const auto map = [&](int x) { return std::min(255, table[v] * x / v); };
    p[i] = MakeArgb(AlphaOf(p[i]), map(r), map(gr), map(b));
  }
}

void EffectAdjustColor(CBaseImage* image, IImageParam* params) {
  const int contrast = ReadIntParam(params, u"contrast", 0, -100, 100);
  const int brightness = ReadIntParam(params, u"brightness", 0, -100, 100);
  const int saturation = ReadIntParam(params, u"saturation", 0, -100, 100);
  const int hue = ReadIntParam(params, u"hue", 0, -100, 100);
  const int gamma = ReadIntParam(params, u"gamma", 0, -100, 100);
  AdjustColor(*image->GetBitmap(), contrast, brightness, saturation, hue, gamma);
}

void EffectAdjustRgbColor(CBaseImage* image, IImageParam* params) {
  const int r = ReadIntParam(params, u"red", 0, -100, 100);
  const int g = ReadIntParam(params, u"green", 0, -100, 100);
  const int b = ReadIntParam(params, u"blue", 0, -100, 100);
  if (r == 0 && g == 0 && b == 0) return;
  CColorMatrix m = CColorMatrix::Diagonal(1 + r / 100.0f, 1 + g / 100.0f, 1 + b / 100.0f, 1, 1);
  m.at(4, 0) = m.at(4, 1) = m.at(4, 2) = 0.0001f;
  ApplyMatrix(*image->GetBitmap(), m);
}

void EffectNegative(CBaseImage* image, IImageParam*) { Negative(*image->GetBitmap()); }

void EffectSepia(CBaseImage* image, IImageParam*) {
  static const float rows[5][5] = {{0.393f, 0.349f, 0.272f, 0, 0},
                                   {0.769f, 0.686f, 0.534f, 0, 0},
                                   {0.189f, 0.168f, 0.131f, 0, 0},
                                   {0, 0, 0, 1, 1},
                                   {0, 0, 0, 0, 1}};
  ApplyMatrix(*image->GetBitmap(), FixedMatrix(rows));
}

void EffectGaussianBlur(CBaseImage* image, IImageParam* params) {
  const float radius = static_cast<float>(ReadRealParam(params, u"radius", 1, 1, 256));
  PsxImageFilter::GaussianBlur(*image->GetBitmap(), radius, radius);
}

void EffectSharpen(CBaseImage* image, IImageParam* params) {
  const int weight = ReadIntParam(params, u"weight", 3, 1, 5);
  PsxImageFilter::CSpatialSharpen(weight + 14).SmoothColor(*image->GetBitmap());
}

void EffectSmooth(CBaseImage* image, IImageParam* params) {
  const int weight = ReadIntParam(params, u"weight", 1, 1, 3);
  PsxImageFilter::CSpatialSmoothing(2 * weight + 1).SmoothColor(*image->GetBitmap());
}

void EffectGrayScale(CBaseImage* image, IImageParam*) { GrayScale(*image->GetBitmap()); }

void EffectJitter(CBaseImage* image, IImageParam* params) {
  const int radius = ReadIntParam(params, u"radius", 8, 2, 32);
  Bitmap& bitmap = *image->GetBitmap();
  std::unique_ptr<Bitmap> out = CopyOf(bitmap);
  if (!out) return;
  const int w = bitmap.Width(), h = bitmap.Height();
  const auto offset = [&] {
    return static_cast<int>((static_cast<double>(velk::CrtRand()) / velk::kCrtRandMax - 0.5) * 2 * radius);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int dx = offset();
      const int dy = offset();
      const int sx = x + dx, sy = y + dy;
      if (sx >= 0 && sx < w && sy >= 0 && sy < h) out->Row(y)[x] = bitmap.Row(sy)[sx];
    }
  }
  CopyBitmapPixels(*out, bitmap);
}

void EffectNoise(CBaseImage* image, IImageParam* params) {
  const int amount = ReadIntParam(params, u"amount", 20, 0, 300);
  const int n = amount * 256 / 100;
  if (n == 0) return;
  Bitmap& bitmap = *image->GetBitmap();
  std::unique_ptr<Bitmap> layer;
  if (Bitmap::Create(bitmap.Width(), bitmap.Height(), &layer) != velk::raster::Ok) return;
  const ARGB* in = bitmap.Pixels();
  ARGB* out = layer->Pixels();
  const std::size_t count = static_cast<std::size_t>(bitmap.Width()) * bitmap.Height();
  for (std::size_t i = 0; i < count; ++i) {
    if (AlphaOf(in[i]) == 0) continue;
    const int a = std::min(255, velk::CrtRand() % n);
    const int r = velk::CrtRand() % 256;
    const int g = velk::CrtRand() % 256;
    const int b = velk::CrtRand() % 256;
    out[i] = MakeArgb(a, r, g, b);
  }
  velk::raster::DrawImageAt(bitmap, *layer, 0, 0);
}

void EffectOilPainting(CBaseImage* image, IImageParam* params) {
  const int radius = ReadIntParam(params, u"radius", 3, 2, 8);
  constexpr int kLevels = 100;
  Bitmap& bitmap = *image->GetBitmap();
  std::unique_ptr<Bitmap> out = CopyOf(bitmap);
  if (!out) return;
  const int w = bitmap.Width(), h = bitmap.Height();
  // The bin of every pixel, once.
  std::vector<std::uint8_t> bins(static_cast<std::size_t>(w) * h);
  const ARGB* px = bitmap.Pixels();
  for (std::size_t i = 0; i < bins.size(); ++i) {
    bins[i] = static_cast<std::uint8_t>((0.3 * RedOf(px[i]) + 0.59 * GreenOf(px[i]) + 0.11 * BlueOf(px[i])) *
                                        kLevels / 255);
  }
  ParallelLines(h, [&](int y) {
    std::array<int, kLevels + 1> count{};
    std::array<int, kLevels + 1> sumR{}, sumG{}, sumB{};
    for (int x = 0; x < w; ++x) {
      count.fill(0);
      sumR.fill(0);
      sumG.fill(0);
      sumB.fill(0);
      for (int yy = std::max(0, y - radius); yy <= std::min(h - 1, y + radius); ++yy) {
        const ARGB* row = bitmap.Row(yy);
        const std::uint8_t* binRow = bins.data() + static_cast<std::size_t>(yy) * w;
        for (int xx = std::max(0, x - radius); xx <= std::min(w - 1, x + radius); ++xx) {
          if (AlphaOf(row[xx]) == 0) continue;
          const int bin = binRow[xx];
          ++count[bin];
          sumR[bin] += RedOf(row[xx]);
          sumG[bin] += GreenOf(row[xx]);
          sumB[bin] += BlueOf(row[xx]);
        }
      }
      int best = -1;
      for (int b = 0; b <= kLevels; ++b) {
        if (count[b] > 0 && (best < 0 || count[b] > count[best])) best = b;
      }
      const ARGB alpha = bitmap.Row(y)[x] & 0xFF000000u;
      out->Row(y)[x] = best < 0 ? alpha | 0x00FFFFFFu
                                : alpha | (MakeArgb(0, sumR[best] / count[best], sumG[best] / count[best],
                                                    sumB[best] / count[best]));
    }
  });
  CopyBitmapPixels(*out, bitmap);
}

void EffectGlowingHot(CBaseImage* image, IImageParam* params) {
  const int size = ReadIntParam(params, u"size", 50, 10, 100);
  const ARGB background = ReadColorParam(params, u"background-color", 0xFF000000u);
  Bitmap& bitmap = *image->GetBitmap();
  std::unique_ptr<Bitmap> silhouette = CopyOf(bitmap);
  if (!silhouette) return;
  FillBitmapColor(*silhouette, 0xFF000000u, true);
  const struct {
    int repeat;
    ARGB colour;
  } glows[3] = {{size / 3, 0xFFDD0000u}, {size / 7, 0xFFE8D912u}, {size / 10, 0xFFFFFFFFu}};
  std::unique_ptr<Bitmap> layers[3];
  const PsxImageFilter::CSpatialSmoothing box(7);
  for (int i = 0; i < 3; ++i) {
    layers[i] = CopyOf(bitmap);
    if (!layers[i]) return;
    for (int r = 0; r < glows[i].repeat; ++r) {
      if (!box.SmoothAlpha(*layers[i])) return;
    }
    FillBitmapColor(*layers[i], glows[i].colour, true);
  }
  FillBitmapColor(bitmap, background, false);
  for (int i = 0; i < 3; ++i) velk::raster::DrawImageAt(bitmap, *layers[0], 0, 0);
  for (int i = 0; i < 2; ++i) velk::raster::DrawImageAt(bitmap, *layers[1], 0, 0);
  velk::raster::DrawImageAt(bitmap, *layers[2], 0, 0);
  BlendLayer(bitmap, *silhouette, 255, BlendGlow);
}

void EffectSketch(CBaseImage* image, IImageParam* params) {
  const int blurRadius = ReadIntParam(params, u"blur-radius", 20, 1, 100);
  const int adjustLevel = ReadIntParam(params, u"adjust-level", 1, 0, 100);
  Bitmap& bitmap = *image->GetBitmap();
  GrayScale(bitmap);
  std::unique_ptr<Bitmap> copy = CopyOf(bitmap);
  if (!copy) return;
  Negative(*copy);
  if (!PsxImageFilter::GaussianBlur(*copy, static_cast<float>(blurRadius), static_cast<float>(blurRadius))) return;
  BlendLayer(bitmap, *copy, 255, BlendColorDodge);
  AutoLevel(bitmap, adjustLevel / 10.0, 0);
}

void EffectWhitening(CBaseImage* image, IImageParam* params) {
  const int blurRadius = ReadIntParam(params, u"blur-radius", 20, 1, 100);
  const int contrast = ReadIntParam(params, u"contrast", 20, -100, 100);
  const int brightness = ReadIntParam(params, u"brightness", 40, -100, 100);
  Bitmap& bitmap = *image->GetBitmap();
  std::unique_ptr<Bitmap> copy = CopyOf(bitmap);
  if (!copy) return;
  if (!PsxImageFilter::GaussianBlur(*copy, static_cast<float>(blurRadius), static_cast<float>(blurRadius))) return;
  AdjustColor(*copy, contrast, brightness, 0, 0, 0);
  BlendLayer(bitmap, *copy, 255, BlendWhitening);
}

}  // namespace ImageObj
