// The named effects, layer styles and spatial filters on small synthetic
// bitmaps with hand-computed pixels, a few standard operations beside
// ImageMagick on a photograph, and the parameters a page can pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "image/base_image.h"
#include "image/color_matrix.h"
#include "image/effect_table.h"
#include "image/image_param.h"
#include "image/layer_styles.h"
#include "image/named_effects.h"
#include "image/parallel_lines.h"
#include "image/spatial_filter.h"
#include "platform/com/ptr.h"
#include "platform/raster/codecs.h"

namespace {

using ImageObj::CBaseImage;
using velk::raster::AlphaOf;
using velk::raster::ARGB;
using velk::raster::BlueOf;
using velk::raster::GreenOf;
using velk::raster::MakeArgb;
using velk::raster::RedOf;

struct Param {
  const char16_t* name;
  velk::Variant value;
};

velk::ComPtr<IImageParam> Params(const std::vector<Param>& values = {}) {
  velk::ComPtr<IImageParam> params;
  EXPECT_EQ(CreateImageParam(nullptr, iid_of<IImageParam>(), params.ReceiveVoid()), S_OK);
  for (const Param& p : values) {
    const velk::Bstr name(p.name);
    EXPECT_EQ(params->Add(name.get(), *p.value.ptr()), S_OK);
  }
  return params;
}

// An engine holding a w x h bitmap of one colour.
std::unique_ptr<CBaseImage> Image(int w, int h, ARGB colour) {
  auto image = std::make_unique<CBaseImage>();
  EXPECT_EQ(image->Create(w, h, colour), 0);
  // Create may leave transparent colours as given; set every pixel exactly.
  ImageObj::FillBitmapColor(*image->GetBitmap(), colour, false);
  return image;
}

ARGB At(CBaseImage& image, int x, int y) { return image.GetBitmap()->GetPixel(x, y); }

void Apply(CBaseImage& image, const char16_t* name, const std::vector<Param>& values = {}) {
  const auto params = Params(values);
  ImageObj::SetEffect(&image, name, params.get());
}

TEST(ColourMatrixEffects, PixelsAsTheMatricesGiveThem) {
  const struct {
    const char16_t* effect;
    std::vector<Param> params;
    ARGB in, out;
  } cases[] = {
      // Green takes 0.01 of the blue input: 255 + 2.55, clamped.
      {u"negative", {}, MakeArgb(255, 0, 0, 255), MakeArgb(255, 255, 255, 0)},
      {u"NEGATIVE", {}, MakeArgb(255, 10, 20, 30), MakeArgb(255, 245, 235, 225)},
      {u"negative ", {}, MakeArgb(255, 10, 20, 30), MakeArgb(255, 10, 20, 30)},
      // 0.3 * 10 + 0.59 * 20 + 0.11 * 30 = 18.1
      {u"gray-scale", {}, MakeArgb(255, 10, 20, 30), MakeArgb(255, 18, 18, 18)},
      // Sepia: 24.98, 22.25, 17.33.
      {u"sepia", {}, MakeArgb(255, 10, 20, 30), MakeArgb(255, 25, 22, 17)},
      // 100 * 1.5 + 0.0001 * 255 and 100 * 1 + 0.0255.
      {u"adjust-rgb-color", {{u"red", velk::Variant(std::int32_t{50})}}, MakeArgb(255, 100, 100, 100),
       MakeArgb(255, 150, 100, 100)},
      {u"adjust-rgb-color", {{u"blue", velk::Variant(u"-50")}}, MakeArgb(255, 100, 100, 100),
       MakeArgb(255, 100, 100, 50)},
      // Every parameter 0: the identity.
      {u"adjust-color", {}, MakeArgb(255, 12, 130, 250), MakeArgb(255, 12, 130, 250)},
      // Brightness 50 adds half of full scale.
      {u"adjust-color", {{u"brightness", velk::Variant(std::int32_t{50})}}, MakeArgb(255, 10, 100, 200),
       MakeArgb(255, 138, 228, 255)},
      // Contrast 100: K = 4 around the middle, (1 - 4) / 2 = -1.5 of full scale.
      {u"adjust-color", {{u"contrast", velk::Variant(std::int32_t{100})}}, MakeArgb(255, 100, 128, 160),
       MakeArgb(255, 17, 130, 255)},
      // Saturation -100: the weighted grey 0.3086 R + 0.6094 G + 0.082 B.
      {u"adjust-color", {{u"saturation", velk::Variant(std::int32_t{-100})}}, MakeArgb(255, 200, 100, 0),
       MakeArgb(255, 123, 123, 123)},
  };
  for (const auto& c : cases) {
    auto image = Image(2, 2, c.in);
    Apply(*image, c.effect, c.params);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        EXPECT_EQ(At(*image, x, y), c.out) << std::hex << "effect " << std::string(c.effect, c.effect + 5) << " in "
                                             << c.in;
      }
    }
  }
}

TEST(ColourMatrixEffects, StraightAlphaIsKept) {
  for (const char16_t* effect : {u"negative", u"gray-scale", u"sepia"}) {
    auto image = Image(3, 1, MakeArgb(128, 200, 100, 50));
    image->GetBitmap()->SetPixel(1, 0, 0);
    Apply(*image, effect);
    EXPECT_EQ(AlphaOf(At(*image, 0, 0)), 128);
    EXPECT_EQ(At(*image, 1, 0), 0u) << "a transparent pixel stays transparent black";
  }
  auto image = Image(1, 1, MakeArgb(128, 200, 100, 50));
  Apply(*image, u"negative");
  const ARGB p = At(*image, 0, 0);
  EXPECT_NEAR(RedOf(p), 55, 1);
  EXPECT_NEAR(GreenOf(p), 155, 1);
  EXPECT_NEAR(BlueOf(p), 205, 1);
}

TEST(ColourMatrixEffects, HueOf100TurnsHalfWayRound) {
  // A grey stays nearly grey (the rotation of 35 degrees only approaches the
  // grey axis's 35.26); a colour turned twice by 180 degrees comes back.
  auto grey = Image(1, 1, MakeArgb(255, 90, 90, 90));
  Apply(*grey, u"adjust-color", {{u"hue", velk::Variant(std::int32_t{100})}});
  for (int channel : {RedOf(At(*grey, 0, 0)), GreenOf(At(*grey, 0, 0)), BlueOf(At(*grey, 0, 0))}) {
    EXPECT_NEAR(channel, 90, 2);
  }
  auto colour = Image(1, 1, MakeArgb(255, 60, 120, 180));
  Apply(*colour, u"adjust-color", {{u"hue", velk::Variant(std::int32_t{100})}});
  EXPECT_NE(At(*colour, 0, 0), MakeArgb(255, 60, 120, 180));
  Apply(*colour, u"adjust-color", {{u"hue", velk::Variant(std::int32_t{100})}});
  const ARGB back = At(*colour, 0, 0);
  EXPECT_NEAR(RedOf(back), 60, 2);
  EXPECT_NEAR(GreenOf(back), 120, 2);
  EXPECT_NEAR(BlueOf(back), 180, 2);
}

TEST(ColourMatrixEffects, GammaAppliesAfterContrastAndRefusedGammaChangesNothingMore) {
  auto both = Image(1, 1, MakeArgb(255, 100, 128, 160));
  Apply(*both, u"adjust-color", {{u"contrast", velk::Variant(std::int32_t{50})}, {u"gamma", velk::Variant(std::int32_t{50})}});
  auto contrastOnly = Image(1, 1, MakeArgb(255, 100, 128, 160));
  Apply(*contrastOnly, u"adjust-color", {{u"contrast", velk::Variant(std::int32_t{50})}});
  // Gamma (1.5)^2 on the contrast result.
  const ARGB c = At(*contrastOnly, 0, 0);
  const auto gamma = [](int v) { return static_cast<int>(std::lround(std::pow(v / 255.0, 2.25) * 255.0)); };
  EXPECT_EQ(At(*both, 0, 0), MakeArgb(255, gamma(RedOf(c)), gamma(GreenOf(c)), gamma(BlueOf(c))));
  auto refused = Image(1, 1, MakeArgb(255, 100, 128, 160));
  Apply(*refused, u"adjust-color", {{u"gamma", velk::Variant(std::int32_t{-100})}});
  EXPECT_EQ(At(*refused, 0, 0), MakeArgb(255, 100, 128, 160));
}

TEST(HistogramEffects, LevelsAndContrast) {
  // Four levels of red on an opaque 2 x 2 image.
  auto make = [] {
    auto image = Image(2, 2, MakeArgb(255, 0, 0, 0));
    image->GetBitmap()->SetPixel(0, 0, MakeArgb(255, 50, 10, 10));
    image->GetBitmap()->SetPixel(1, 0, MakeArgb(255, 100, 20, 20));
    image->GetBitmap()->SetPixel(0, 1, MakeArgb(255, 150, 30, 30));
    image->GetBitmap()->SetPixel(1, 1, MakeArgb(255, 200, 40, 40));
    return image;
  };
  auto same = make();
  Apply(*same, u"auto-level");
  EXPECT_EQ(At(*same, 1, 0), MakeArgb(255, 100, 20, 20));

  // 25 % from below and above: red low 50, high 200, k -> 255 / 150 * (k - 50).
  auto stretched = make();
  Apply(*stretched, u"auto-level", {{u"low-percent", velk::Variant(25.0)}, {u"high-percent", velk::Variant(u"25")}});
  EXPECT_EQ(RedOf(At(*stretched, 0, 0)), 0);
  EXPECT_EQ(RedOf(At(*stretched, 1, 0)), 85);
  EXPECT_EQ(RedOf(At(*stretched, 0, 1)), 170);
  EXPECT_EQ(RedOf(At(*stretched, 1, 1)), 255);

  // 100 % from below on an opaque image: every channel's highest level, black.
  auto black = make();
  Apply(*black, u"auto-level", {{u"low-percent", velk::Variant(std::int32_t{100})}});
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) EXPECT_EQ(At(*black, x, y), MakeArgb(255, 0, 0, 0));
  }
  // With a transparent pixel 100 % is never reached: the low index stays 0.
  auto holed = make();
  holed->GetBitmap()->SetPixel(1, 1, 0);
  Apply(*holed, u"auto-level", {{u"low-percent", velk::Variant(std::int32_t{100})}});
  EXPECT_EQ(At(*holed, 1, 0), MakeArgb(255, 100, 20, 20));

  // auto-contrast: v = 23, 46, 70, 93; 25 % each side gives low 23, high 93.
  auto contrast = make();
  Apply(*contrast, u"auto-contrast", {{u"low-percent", velk::Variant(25.0)}, {u"high-percent", velk::Variant(25.0)}});
  EXPECT_EQ(At(*contrast, 0, 0), MakeArgb(255, 0, 0, 0));
  // v = 46: table 255 * 23 / 70 = 83; red 100 -> 83 * 100 / 46 = 180.
  EXPECT_EQ(At(*contrast, 1, 0), MakeArgb(255, 180, 36, 36));
  EXPECT_EQ(At(*contrast, 1, 1), MakeArgb(255, 255, 109, 109));
}

TEST(SpatialFilters, BordersDarkenAndFlatAreasKeepOrBrighten) {
  const struct {
    int kernel;  // 0: smoothing of size n below; else the sharpen centre weight
    int n;
    int centre, corner;
  } cases[] = {
      {0, 3, 90, 40},    // 4/9 of 90 in the corner
      {0, 5, 90, 32},    // 9/25
      {15, 3, 90, (15 - 3) * 90 / 7},  // flat area kept; the corner sees 4 cells
      {17, 3, 115, (17 - 3) * 90 / 7},  // 9/7 brighter inside
  };
  for (const auto& c : cases) {
    auto image = Image(7, 7, MakeArgb(255, 90, 90, 90));
    if (c.kernel == 0) {
      ASSERT_TRUE(PsxImageFilter::CSpatialSmoothing(c.n).SmoothColor(*image->GetBitmap()));
      EXPECT_EQ(RedOf(At(*image, 3, 3)), c.centre);
      EXPECT_EQ(RedOf(At(*image, 0, 0)), c.corner);
    } else {
      ASSERT_TRUE(PsxImageFilter::CSpatialSharpen(c.kernel).SmoothColor(*image->GetBitmap()));
      EXPECT_EQ(RedOf(At(*image, 3, 3)), c.centre);
      EXPECT_EQ(RedOf(At(*image, 0, 0)), std::min(255, c.corner));
    }
    EXPECT_EQ(AlphaOf(At(*image, 0, 0)), 255);
  }
  auto alpha = Image(5, 5, MakeArgb(90, 10, 20, 30));
  ASSERT_TRUE(PsxImageFilter::CSpatialSmoothing(3).SmoothAlpha(*alpha->GetBitmap()));
  EXPECT_EQ(At(*alpha, 0, 0), MakeArgb(40, 10, 20, 30));
  EXPECT_EQ(At(*alpha, 2, 2), MakeArgb(90, 10, 20, 30));
}

TEST(GaussianBlur, UniformStaysUniformAndAPointSpreadsSymmetrically) {
  auto uniform = Image(40, 30, MakeArgb(200, 50, 100, 150));
  ASSERT_TRUE(PsxImageFilter::GaussianBlur(*uniform->GetBitmap(), 5, 5));
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{39, 29}, std::pair{20, 15}}) {
    const ARGB p = At(*uniform, x, y);
    EXPECT_NEAR(AlphaOf(p), 200, 1);
    EXPECT_NEAR(RedOf(p), 50, 1);
    EXPECT_NEAR(BlueOf(p), 150, 1);
  }
  auto point = Image(41, 41, 0);
  point->GetBitmap()->SetPixel(20, 20, 0xFFFFFFFFu);
  ASSERT_TRUE(PsxImageFilter::GaussianBlur(*point->GetBitmap(), 3, 3));
  long total = 0;
  for (int y = 0; y < 41; ++y) {
    for (int x = 0; x < 41; ++x) total += AlphaOf(At(*point, x, y));
  }
  EXPECT_GT(AlphaOf(At(*point, 20, 20)), AlphaOf(At(*point, 21, 20)));
  for (int d = 1; d < 6; ++d) {
    EXPECT_NEAR(AlphaOf(At(*point, 20 + d, 20)), AlphaOf(At(*point, 20 - d, 20)), 1) << d;
    EXPECT_NEAR(AlphaOf(At(*point, 20, 20 + d)), AlphaOf(At(*point, 20, 20 - d)), 1) << d;
    EXPECT_NEAR(AlphaOf(At(*point, 20 + d, 20)), AlphaOf(At(*point, 20, 20 + d)), 1) << d;
  }
  // Truncation loses at most a unit a pixel.
  EXPECT_LE(total, 255);
  EXPECT_GE(total, 255 - 41 * 41 / 4);
}

// Pixels of every value, alpha included, that repeat nowhere nearby.
std::unique_ptr<velk::raster::Bitmap> Noise(int w, int h) {
  std::unique_ptr<velk::raster::Bitmap> bitmap;
  EXPECT_EQ(velk::raster::Bitmap::Create(w, h, &bitmap), velk::raster::Ok);
  std::uint32_t state = 12345;
  for (int i = 0; i < w * h; ++i) {
    state = state * 1103515245u + 12345u;
    bitmap->Pixels()[i] = state ^ (state >> 13);
  }
  return bitmap;
}

// The box and sharpen kernels beside the cell-by-cell sum of their
// definition: cells outside the image count nothing, the divisor stays, the
// sum is truncated and clamped, the other channel(s) stay.
TEST(SpatialFilters, EveryPixelAsTheCellByCellSum) {
  const struct {
    bool sharpen;
    int n;  // the box side, or the sharpen centre weight
    bool alpha;
  } cases[] = {{false, 3, false}, {false, 5, false}, {false, 7, true}, {true, 15, false}, {true, 19, false},
               {true, 17, true}};
  for (const auto& c : cases) {
    for (const auto& [w, h] : {std::pair{37, 23}, std::pair{1, 40}, std::pair{9, 1}, std::pair{70, 70}}) {
      const auto source = Noise(w, h);
      std::unique_ptr<velk::raster::Bitmap> image;
      ASSERT_EQ(source->Clone(&image), velk::raster::Ok);
      const int size = c.sharpen ? 3 : c.n, divisor = c.sharpen ? 7 : c.n * c.n;
      if (c.sharpen) {
        const PsxImageFilter::CSpatialSharpen filter(c.n);
        ASSERT_TRUE(c.alpha ? filter.SmoothAlpha(*image) : filter.SmoothColor(*image));
      } else {
        const PsxImageFilter::CSpatialSmoothing filter(c.n);
        ASSERT_TRUE(c.alpha ? filter.SmoothAlpha(*image) : filter.SmoothColor(*image));
      }
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const ARGB got = image->GetPixel(x, y), was = source->GetPixel(x, y);
          for (int shift = 0; shift < 32; shift += 8) {
            const bool filtered = (shift == 24) == c.alpha;
            int expected = static_cast<int>((was >> shift) & 0xFF);
            if (filtered) {
              long sum = 0;
              for (int j = -size / 2; j <= size / 2; ++j) {
                for (int i = -size / 2; i <= size / 2; ++i) {
                  if (x + i < 0 || x + i >= w || y + j < 0 || y + j >= h) continue;
                  const int weight = c.sharpen ? (i == 0 && j == 0 ? c.n : -1) : 1;
                  sum += weight * static_cast<long>((source->GetPixel(x + i, y + j) >> shift) & 0xFF);
                }
              }
              expected = static_cast<int>(std::clamp<long>(sum / divisor, 0, 255));
            }
            ASSERT_EQ(static_cast<int>((got >> shift) & 0xFF), expected)
                << "n " << c.n << " at " << x << "," << y << " in " << w << "x" << h << " shift " << shift;
          }
        }
      }
    }
  }
}

// The blur and the convolutions split their lines over threads: one thread
// and several give the same bytes, in single and double precision, for one
// direction and both, and for sizes that leave partial strips and bands.
TEST(SpatialFilters, SameBytesWhateverTheThreadCount) {
  const std::function<bool(velk::raster::Bitmap&)> operations[] = {
      [](velk::raster::Bitmap& b) { return PsxImageFilter::GaussianBlur(b, 5, 5); },
      [](velk::raster::Bitmap& b) { return PsxImageFilter::GaussianBlur(b, 60, 60); },
      [](velk::raster::Bitmap& b) { return PsxImageFilter::GaussianBlur(b, 3, 0); },
      [](velk::raster::Bitmap& b) { return PsxImageFilter::GaussianBlur(b, 0, 20); },
      [](velk::raster::Bitmap& b) { return PsxImageFilter::GaussianBlur(b, 50, 2); },
      [](velk::raster::Bitmap& b) { return PsxImageFilter::CSpatialSharpen(17).SmoothColor(b); },
      [](velk::raster::Bitmap& b) { return PsxImageFilter::CSpatialSmoothing(7).SmoothAlpha(b); },
  };
  for (const auto& [w, h] : {std::pair{203, 157}, std::pair{300, 40}, std::pair{64, 48}, std::pair{5, 300}}) {
    const auto source = Noise(w, h);
    for (std::size_t i = 0; i < std::size(operations); ++i) {
      std::vector<std::vector<ARGB>> results;
      for (int threads : {1, 3, 8}) {
        ImageObj::SetLineThreads(threads);
        std::unique_ptr<velk::raster::Bitmap> image;
        ASSERT_EQ(source->Clone(&image), velk::raster::Ok);
        ASSERT_TRUE(operations[i](*image));
        results.emplace_back(image->Pixels(), image->Pixels() + static_cast<std::size_t>(w) * h);
      }
      ImageObj::SetLineThreads(0);
      EXPECT_EQ(results[0], results[1]) << "operation " << i << " on " << w << "x" << h;
      EXPECT_EQ(results[0], results[2]) << "operation " << i << " on " << w << "x" << h;
    }
  }
}

TEST(OtherEffects, JitterNoiseAndOilPainting) {
  // Every pixel's colour names its place: a jittered pixel comes from within
  // the radius and from inside the image.
  auto image = Image(40, 40, 0);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) image->GetBitmap()->SetPixel(x, y, MakeArgb(255, x, y, 0));
  }
  Apply(*image, u"jitter", {{u"radius", velk::Variant(std::int32_t{4})}});
  int moved = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      const ARGB p = At(*image, x, y);
      EXPECT_LE(std::abs(RedOf(p) - x), 4);
      EXPECT_LE(std::abs(GreenOf(p) - y), 4);
      moved += RedOf(p) != x || GreenOf(p) != y;
    }
  }
  EXPECT_GT(moved, 800);

  auto noisy = Image(10, 10, MakeArgb(255, 100, 100, 100));
  for (int x = 0; x < 10; ++x) noisy->GetBitmap()->SetPixel(x, 0, 0);
  Apply(*noisy, u"noise", {{u"amount", velk::Variant(std::int32_t{300})}});
  int changed = 0;
  for (int x = 0; x < 10; ++x) {
    EXPECT_EQ(At(*noisy, x, 0), 0u);
    changed += At(*noisy, x, 5) != MakeArgb(255, 100, 100, 100);
  }
  EXPECT_GT(changed, 5);
  auto none = Image(4, 4, MakeArgb(255, 1, 2, 3));
  Apply(*none, u"noise", {{u"amount", velk::Variant(std::int32_t{0})}});
  EXPECT_EQ(At(*none, 2, 2), MakeArgb(255, 1, 2, 3));

  // Oil painting: the largest bin of the window wins; a window of only
  // transparent pixels gives white with the pixel's alpha.
  auto oil = Image(9, 9, MakeArgb(255, 200, 0, 0));
  oil->GetBitmap()->SetPixel(4, 4, MakeArgb(255, 0, 0, 200));
  Apply(*oil, u"oil-painting", {{u"radius", velk::Variant(std::int32_t{2})}});
  EXPECT_EQ(At(*oil, 4, 4), MakeArgb(255, 200, 0, 0));
  auto clear = Image(5, 5, 0);
  Apply(*clear, u"oil-painting");
  EXPECT_EQ(At(*clear, 2, 2), 0x00FFFFFFu);
}

TEST(EffectParameters, TypesRangesAndNonNumbers) {
  // sharpen on a flat grey: weight w gives centre w + 14 and a factor (w + 6) / 7.
  const struct {
    velk::Variant weight;
    int expected;
  } cases[] = {
      {velk::Variant(u"2"), 70 * 8 / 7},               // text read with _wtoi
      {velk::Variant(2.0), 70 * 9 / 7},                // a double keeps the default 3
      {velk::Variant(std::int32_t{99}), 70 * 11 / 7},  // clamped to 5
      {velk::Variant(std::int16_t{1}), 70},            // VT_I2 as it is
  };
  for (const auto& c : cases) {
    auto image = Image(5, 5, MakeArgb(255, 70, 70, 70));
    Apply(*image, u"sharpen", {{u"weight", c.weight}});
    EXPECT_EQ(RedOf(At(*image, 2, 2)), c.expected);
  }
  // A radius that is not a number keeps the default; an endless one is
  // clamped to the largest radius and still ends.
  auto nan = Image(30, 1, 0);
  nan->GetBitmap()->SetPixel(15, 0, 0xFFFFFFFFu);
  auto one = Image(30, 1, 0);
  one->GetBitmap()->SetPixel(15, 0, 0xFFFFFFFFu);
  Apply(*nan, u"gaussian-blur", {{u"radius", velk::Variant(std::numeric_limits<double>::quiet_NaN())}});
  Apply(*one, u"gaussian-blur", {{u"radius", velk::Variant(1.0)}});
  for (int x = 0; x < 30; ++x) EXPECT_EQ(At(*nan, x, 0), At(*one, x, 0));
  auto huge = Image(64, 64, MakeArgb(255, 9, 9, 9));
  Apply(*huge, u"gaussian-blur", {{u"radius", velk::Variant(u"1e308")}});
  Apply(*huge, u"gaussian-blur", {{u"radius", velk::Variant(std::numeric_limits<double>::infinity())}});
  EXPECT_NEAR(RedOf(At(*huge, 3, 3)), 9, 1);
}

TEST(Compositing, ComposeOverAndBlendModes) {
  using ImageObj::ComposeOver;
  EXPECT_EQ(ComposeOver(MakeArgb(255, 0, 0, 0), MakeArgb(255, 10, 20, 30)), MakeArgb(255, 10, 20, 30));
  EXPECT_EQ(ComposeOver(MakeArgb(0, 9, 9, 9), MakeArgb(100, 10, 20, 30)), MakeArgb(100, 10, 20, 30));
  // Half over opaque: alpha 255, channels f = 128/255 of the source.
  EXPECT_EQ(ComposeOver(MakeArgb(255, 0, 0, 0), MakeArgb(128, 200, 100, 0)), MakeArgb(255, 100, 50, 0));
  EXPECT_EQ(ComposeOver(MakeArgb(255, 7, 8, 9), MakeArgb(0, 200, 100, 0)), MakeArgb(255, 7, 8, 9));
  EXPECT_EQ(ImageObj::BlendMultiply(200, 128), 100);
  EXPECT_EQ(ImageObj::BlendColorDodge(100, 128), 200);
  EXPECT_EQ(ImageObj::BlendColorDodge(200, 255), 51200);
  EXPECT_EQ(ImageObj::BlendWhitening(100, 64), 75);
  EXPECT_EQ(ImageObj::BlendWhitening(100, 200), 255 - 155 * 183 / 256);
  EXPECT_EQ(ImageObj::BlendGlow(100, 50), ((155 * 50) + (255 - 155 * 205 / 255)) * 100 / 255);
}

TEST(LayerStyles, DropShadowMovesTheShapeAndBevelOffGivesTheImageBack) {
  using PsxLayerStyle::CAlphaMask;
  auto shape = Image(20, 20, 0);
  for (int y = 5; y < 10; ++y) {
    for (int x = 5; x < 10; ++x) shape->GetBitmap()->SetPixel(x, y, MakeArgb(255, 10, 200, 30));
  }
  const CAlphaMask mask = CAlphaMask::FromBitmapAlpha(*shape->GetBitmap());
  EXPECT_EQ(mask.Bounds(), (velk::raster::Rect{5, 5, 5, 5}));
  const struct {
    int angle, dx, dy;
  } moves[] = {{90, 0, 5}, {0, -5, 0}, {180, 5, 0}};
  for (const auto& m : moves) {
    PsxLayerStyle::CDropShadow shadow(20, 20);
    shadow.Init(5, m.angle, 0, 0x00123456u);
    shadow.Apply(mask);
    const CAlphaMask moved = CAlphaMask::FromBitmapAlpha(*shadow.bitmap());
    EXPECT_EQ(moved.Bounds(), (velk::raster::Rect{5 + m.dx, 5 + m.dy, 5, 5})) << m.angle;
    EXPECT_EQ(shadow.bitmap()->GetPixel(7 + m.dx, 7 + m.dy), 0xFF123456u) << m.angle;
  }

  auto bevelled = Image(20, 20, 0);
  ImageObj::CopyBitmapPixels(*shape->GetBitmap(), *bevelled->GetBitmap());
  Apply(*bevelled, u"3d-bevel");
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) EXPECT_EQ(At(*bevelled, x, y), At(*shape, x, y));
  }

  // The shadow only, light from the left: the shape 10 pixels to the right,
  // blurred, black, under the unchanged image.
  auto shadowed = Image(40, 20, 0);
  for (int y = 5; y < 10; ++y) {
    for (int x = 5; x < 10; ++x) shadowed->GetBitmap()->SetPixel(x, y, MakeArgb(255, 10, 200, 30));
  }
  Apply(*shadowed, u"3d-bevel",
      {{u"drop-shadow", velk::Variant(true)},
       {u"light-degree", velk::Variant(std::int32_t{180})},
       {u"drop-shadow-dist", velk::Variant(std::int32_t{10})}});
  EXPECT_EQ(At(*shadowed, 7, 7), MakeArgb(255, 10, 200, 30));
  const ARGB shade = At(*shadowed, 17, 7);
  EXPECT_GT(AlphaOf(shade), 100);
  EXPECT_EQ(RedOf(shade) | GreenOf(shade) | BlueOf(shade), 0);
  EXPECT_EQ(AlphaOf(At(*shadowed, 0, 19)), 0);

  // The bevel on: lit from one side, shaded from the other, shape kept.
  auto lit = Image(30, 30, 0);
  for (int y = 5; y < 25; ++y) {
    for (int x = 5; x < 25; ++x) lit->GetBitmap()->SetPixel(x, y, MakeArgb(255, 128, 128, 128));
  }
  Apply(*lit, u"3d-bevel", {{u"bevel-emboss", velk::Variant(u"TRUE")}, {u"bevel-size", velk::Variant(std::int32_t{4})}});
  EXPECT_EQ(AlphaOf(At(*lit, 2, 2)), 0);
  EXPECT_EQ(AlphaOf(At(*lit, 15, 15)), 255);
  EXPECT_NE(At(*lit, 6, 15), At(*lit, 23, 15));
}

// The bevel's height map from the distance to the nearest edge point is the
// kernel laid on every edge point, byte for byte: ragged masks (noise, holes,
// shapes touching the border, one cell, none) at every size class and with
// every contour and style.
TEST(LayerStyles, BevelHeightMapByDistanceIsTheKernelsByteForByte) {
  using PsxLayerStyle::CAlphaMask;
  const auto ragged = [](int w, int h, unsigned seed, int kind) {
    CAlphaMask mask(w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        seed = seed * 1103515245u + 12345u;
        const int dx = x - w / 2, dy = y - h / 3;
        const bool disc = dx * dx + dy * dy < (w * w) / 6;
        const bool hole = (x / 7 + y / 5) % 4 == 0;
        std::uint8_t v = 0;
        if (kind == 0) v = disc && !hole ? static_cast<std::uint8_t>(1 + (seed >> 25)) : 0;
        if (kind == 1) v = (seed >> 28) < 11 ? 255 : 0;  // noise, touching every border
        if (kind == 2) v = x == w / 2 && y == h / 2 ? 9 : 0;  // one cell
        if (kind == 4) v = 200;  // everything
        mask.at(x, y) = v;
      }
    }
    return mask;
  };
  struct Profile {
    const char16_t* contour;
    float range;
    int style;
  };
  const Profile profiles[] = {{u"linear", 0.5f, 1}, {u"linear", 0.5f, 0}, {u"circle", 0.3f, 1},
                              {u"gaussian", 1.0f, 0}, {u"ring", 0.5f, 1}, {u"linear", 0.0f, 1}};
  for (int kind = 0; kind < 5; ++kind) {
    const CAlphaMask mask = ragged(kind == 1 ? 61 : 83, 57, 77u + static_cast<unsigned>(kind), kind);
    for (int size : {0, 1, 2, 5, 13, 40, 100}) {
      for (const Profile& p : profiles) {
        PsxLayerStyle::CBevelEmboss bevel(mask.width(), mask.height());
        bevel.SetShape(0, p.style, size, 1, nullptr);
        bevel.SetContour(p.contour, p.range);
        const auto byKernel = bevel.BuildHeightMapByKernel(mask);
        EXPECT_EQ(bevel.BuildHeightMapByDistance(mask), byKernel)
            << "mask " << kind << " size " << size << " contour " << static_cast<int>(p.contour[0]) << " range "
            << p.range << " style " << p.style;
        EXPECT_EQ(bevel.BuildHeightMap(mask), byKernel);
      }
    }
  }
}

TEST(LayerStyles, HighlightDropShadowGradientsAndEdges) {
  auto transparent = Image(8, 8, 0);
  Apply(*transparent, u"highlight-drop-shadow", {{u"background-color", velk::Variant(u"#102030")}});
  EXPECT_EQ(At(*transparent, 4, 4), MakeArgb(255, 0x10, 0x20, 0x30));

  PsxLayerStyle::CGradientOverlay one(10, 10);
  one.ParseGradient(u"0 50 #ff0000");
  EXPECT_EQ(one.stops().size(), 1u);
  one.Apply(PsxLayerStyle::CAlphaMask::FromBitmapAlpha(*Image(10, 10, 0xFF000000u)->GetBitmap()));
  EXPECT_EQ(one.bitmap()->GetPixel(5, 5), 0u) << "one stop draws nothing";
  PsxLayerStyle::CGradientOverlay cut(10, 10);
  cut.ParseGradient(u"90 0 #ff0000 100 #0000ff 50");
  EXPECT_EQ(cut.angle(), 90);
  EXPECT_EQ(cut.stops().size(), 2u);

  // Angle 0 runs left to right.
  PsxLayerStyle::CGradientOverlay across(40, 10);
  across.ParseGradient(u"0 0 #000000 100 #ff0000");
  across.Apply(PsxLayerStyle::CAlphaMask::FromBitmapAlpha(*Image(40, 10, 0xFF000000u)->GetBitmap()));
  EXPECT_LT(RedOf(across.bitmap()->GetPixel(2, 5)), RedOf(across.bitmap()->GetPixel(20, 5)));
  EXPECT_LT(RedOf(across.bitmap()->GetPixel(20, 5)), RedOf(across.bitmap()->GetPixel(37, 5)));

  PsxLayerStyle::CAlphaMask mask(4, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) mask.at(x, y) = 255;
  }
  // Every cell of a full 4 x 3 mask lies on the border but (1,1) and (2,1).
  EXPECT_EQ(mask.TraceEdge(0).size(), 10u);
}

// Standard operations beside ImageMagick's of the same definition on a
// photograph: mean and largest differences per channel value.
TEST(AgainstImageMagick, StandardOperationsOnAPhotograph) {
  const std::string photo = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  if (!std::filesystem::exists(photo) || std::system("command -v convert >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs mate-backgrounds and imagemagick";
  }
  // One folder per process: two test runs at once (a release and a sanitizer
  // build) must not read each other's files.
  const std::string dir = ::testing::TempDir() + "/velk-effects-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string source = dir + "/source.png";
  ASSERT_EQ(std::system(("convert " + photo + " -resize 320x240! -alpha off " + source).c_str()), 0);
  const struct {
    const char16_t* effect;
    std::vector<Param> params;
    std::string magick;
    double meanLimit;
    int maxLimit;
  } cases[] = {
      {u"negative", {}, "-negate", 0.2, 3},
      {u"gray-scale", {}, "-color-matrix '0.3 0.59 0.11 0.3 0.59 0.11 0.3 0.59 0.11'", 0.6, 1},
      {u"sepia", {}, "-color-matrix '0.393 0.769 0.189 0.349 0.686 0.168 0.272 0.534 0.131'", 0.6, 1},
      // sigma = (r + 1) / sqrt(2 ln 255), r = 5.
      {u"gaussian-blur", {{u"radius", velk::Variant(5.0)}}, "-gaussian-blur 0x1.8058", 1.0, 2},
  };
  for (const auto& c : cases) {
    CBaseImage image;
    const std::u16string wide(source.begin(), source.end());
    ASSERT_EQ(image.Load(reinterpret_cast<const WCHAR*>(wide.c_str())), 0);
    Apply(image, c.effect, c.params);
    const std::string theirs = dir + "/theirs.rgba";
    ASSERT_EQ(std::system(("convert " + source + " " + c.magick + " -depth 8 rgba:" + theirs).c_str()), 0);
    std::FILE* f = std::fopen(theirs.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> rgba(320 * 240 * 4);
    ASSERT_EQ(std::fread(rgba.data(), 1, rgba.size(), f), rgba.size());
    std::fclose(f);
    double sum = 0;
    int largest = 0;
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        const ARGB p = image.GetBitmap()->GetPixel(x, y);
        const unsigned char* q = &rgba[(static_cast<std::size_t>(y) * 320 + x) * 4];
        for (const auto& [ours, other] : {std::pair{RedOf(p), q[0]}, {GreenOf(p), q[1]}, {BlueOf(p), q[2]}}) {
          const int d = std::abs(static_cast<int>(ours) - static_cast<int>(other));
          sum += d;
          largest = std::max(largest, d);
        }
      }
    }
    const double mean = sum / (320.0 * 240 * 3);
    // Measured: negative mean 0.12, max 1 (the 0.01 share of blue in green),
    // gray-scale 0.47 / 1 and sepia 0.47 / 1 (rounding), the blur of radius 5
    // 0.44 / 1 (a recursive approximation beside ImageMagick's exact kernel).
    EXPECT_LE(mean, c.meanLimit) << std::string(c.effect, c.effect + 4) << " max " << largest;
    EXPECT_LE(largest, c.maxLimit) << std::string(c.effect, c.effect + 4) << " mean " << mean;
    std::printf("vs ImageMagick %-14s mean %.3f max %d\n",
                std::string(c.effect, c.effect + std::char_traits<char16_t>::length(c.effect)).c_str(), mean, largest);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
