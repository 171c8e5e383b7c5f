#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/raster/draw.h"
#include "test_images.h"

namespace velk::raster {
namespace {

using testing::Distinct;
using testing::MakeBitmap;

const InterpolationMode kModes[] = {InterpolationModeNearestNeighbor, InterpolationModeBilinear,
                                    InterpolationModeBicubic, InterpolationModeHighQualityBilinear,
                                    InterpolationModeHighQualityBicubic};

std::unique_ptr<Bitmap> Scaled(const Bitmap& src, int w, int h, InterpolationMode mode, WrapMode wrap = WrapModeTileFlipXY) {
  std::unique_ptr<Bitmap> dst;
  EXPECT_EQ(Bitmap::Create(w, h, &dst), Ok);
  DrawOptions o;
  o.interpolation = mode;
  o.wrap = wrap;
  EXPECT_EQ(DrawImageRect(*dst, RectF{0, 0, float(w), float(h)}, src,
                          RectF{0, 0, float(src.Width()), float(src.Height())}, o),
            Ok);
  return dst;
}

TEST(Resampler, SolidImageStaysSolid) {
  const ARGB colour = 0xFF3C7A19u;
  auto src = MakeBitmap(37, 23, [&](int, int) { return colour; });
  for (InterpolationMode mode : kModes) {
    for (auto [w, h] : {std::pair{5, 3}, std::pair{37, 23}, std::pair{80, 61}, std::pair{1, 1}}) {
      auto dst = Scaled(*src, w, h, mode);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(dst->GetPixel(x, y), colour) << mode << " " << w << "x" << h;
    }
  }
}

TEST(Resampler, SolidTranslucentImageStaysSolid) {
  const ARGB colour = 0x80C04020u;
  auto src = MakeBitmap(12, 9, [&](int, int) { return colour; });
  for (InterpolationMode mode : kModes) {
    auto dst = Scaled(*src, 5, 7, mode);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 5; ++x) ASSERT_EQ(dst->GetPixel(x, y), colour) << mode;
  }
}

// One colour under changing alpha (opaque, half, transparent and faint pixels
// mixed inside and across groups of four, widths with and without a
// remainder): premultiplied resampling must give back that colour, channel
// for channel (sizes that do not enlarge, where a cubic's overshoot of alpha
// past 255 would be clamped and tint the colour).
TEST(Resampler, ColourUnderMixedAlphaIsKept) {
  const std::uint32_t kAlpha[] = {255, 128, 0, 40, 255, 255, 255, 255, 7, 255, 200};
  for (int w : {3, 8, 23, 61}) {
    auto src = MakeBitmap(w, 9, [&](int x, int y) { return MakeArgb(kAlpha[(x + 3 * y) % 11], 200, 100, 50); });
    for (InterpolationMode mode :
         {InterpolationModeHighQualityBicubic, InterpolationModeHighQualityBilinear, InterpolationModeBilinear}) {
      for (auto [dw, dh] : {std::pair{2, 3}, std::pair{w, 9}, std::pair{(w + 1) / 2, 4}}) {
        auto dst = Scaled(*src, dw, dh, mode);
        for (int y = 0; y < dh; ++y)
          for (int x = 0; x < dw; ++x) {
            const ARGB p = dst->GetPixel(x, y);
            if (AlphaOf(p) == 0) continue;
            ASSERT_NEAR(RedOf(p), 200, 1) << mode << " " << w << " -> " << dw << "x" << dh << " at " << x << "," << y;
            ASSERT_NEAR(GreenOf(p), 100, 1) << mode << " " << w << " -> " << dw << "x" << dh;
            ASSERT_NEAR(BlueOf(p), 50, 1) << mode << " " << w << " -> " << dw << "x" << dh;
          }
      }
    }
  }
}

TEST(Resampler, NearestPicksTheCentrePixel) {
  auto src = MakeBitmap(4, 4, Distinct);
  auto half = Scaled(*src, 2, 2, InterpolationModeNearestNeighbor);
  // Destination centre 0.5 maps to source 1.0 -> pixel 1; 1.5 -> 3.0 -> pixel 3.
  EXPECT_EQ(half->GetPixel(0, 0), Distinct(1, 1));
  EXPECT_EQ(half->GetPixel(1, 0), Distinct(3, 1));
  EXPECT_EQ(half->GetPixel(1, 1), Distinct(3, 3));
  auto twice = Scaled(*src, 8, 8, InterpolationModeNearestNeighbor);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(twice->GetPixel(x, y), Distinct(x / 2, y / 2));
}

TEST(Resampler, SameSizeIsAnExactCopy) {
  auto src = MakeBitmap(9, 6, Distinct);
  for (InterpolationMode mode : kModes) {
    auto dst = Scaled(*src, 9, 6, mode);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 9; ++x) ASSERT_EQ(dst->GetPixel(x, y), Distinct(x, y)) << mode;
  }
}

TEST(Resampler, CheckerboardAveragesToGrey) {
  auto src = MakeBitmap(64, 64, [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFFFu : 0xFF000000u; });
  for (InterpolationMode mode : {InterpolationModeHighQualityBicubic, InterpolationModeHighQualityBilinear}) {
    auto dst = Scaled(*src, 8, 8, mode);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const ARGB p = dst->GetPixel(x, y);
        EXPECT_NEAR(RedOf(p), 128, 2) << mode;
        EXPECT_EQ(RedOf(p), GreenOf(p));
        EXPECT_EQ(AlphaOf(p), 255);
      }
  }
}

TEST(Resampler, MirrorSymmetryIsKept) {
  auto src = MakeBitmap(20, 10, [](int x, int y) {
    const int m = std::min(x, 19 - x);
    return MakeArgb(255, m * 12, y * 20, (m * y) % 256);
  });
  for (InterpolationMode mode : kModes) {
    auto dst = Scaled(*src, 7, 13, mode);
    for (int y = 0; y < 13; ++y)
      for (int x = 0; x < 7; ++x) {
        const ARGB a = dst->GetPixel(x, y), b = dst->GetPixel(6 - x, y);
        EXPECT_NEAR(RedOf(a), RedOf(b), 1) << mode;
        EXPECT_NEAR(BlueOf(a), BlueOf(b), 1) << mode;
      }
  }
}

TEST(Resampler, ClampedEdgesFadeAndMirroredEdgesDoNot) {
  auto src = MakeBitmap(4, 4, [](int, int) { return 0xFF0000FFu; });
  auto mirrored = Scaled(*src, 8, 8, InterpolationModeBilinear, WrapModeTileFlipXY);
  auto clamped = Scaled(*src, 8, 8, InterpolationModeBilinear, WrapModeClamp);
  EXPECT_EQ(AlphaOf(mirrored->GetPixel(0, 0)), 255);
  EXPECT_LT(AlphaOf(clamped->GetPixel(0, 0)), 255);
  EXPECT_EQ(clamped->GetPixel(4, 4), 0xFF0000FFu);
}

TEST(Resampler, TransparentNeighboursDoNotDarken) {
  auto src = MakeBitmap(2, 1, [](int x, int) { return x == 0 ? 0xFFFF0000u : 0x00000000u; });
  auto dst = Scaled(*src, 4, 1, InterpolationModeBilinear);
  for (int x = 0; x < 4; ++x) {
    const ARGB p = dst->GetPixel(x, 0);
    if (AlphaOf(p) != 0) {
      EXPECT_EQ(p & 0x00FFFFFFu, 0x00FF0000u) << x;
    }
  }
}

TEST(Geometry, QuarterTurnsAndFlipsMovePixelsExactly) {
  const int w = 3, h = 2;
  struct Case {
    RotateFlipType type;
    int nw, nh;
    // Where source (x, y) lands.
    int (*tx)(int x, int y);
    int (*ty)(int x, int y);
  };
  const Case cases[] = {
      {Rotate90FlipNone, 2, 3, [](int, int y) { return 1 - y; }, [](int x, int) { return x; }},
      {Rotate180FlipNone, 3, 2, [](int x, int) { return 2 - x; }, [](int, int y) { return 1 - y; }},
      {Rotate270FlipNone, 2, 3, [](int, int y) { return y; }, [](int x, int) { return 2 - x; }},
      {RotateNoneFlipX, 3, 2, [](int x, int) { return 2 - x; }, [](int, int y) { return y; }},
      {RotateNoneFlipY, 3, 2, [](int x, int) { return x; }, [](int, int y) { return 1 - y; }},
      {Rotate90FlipX, 2, 3, [](int, int y) { return y; }, [](int x, int) { return x; }},
      {Rotate270FlipX, 2, 3, [](int, int y) { return 1 - y; }, [](int x, int) { return 2 - x; }},
  };
  for (const Case& c : cases) {
    auto b = MakeBitmap(w, h, Distinct);
    ASSERT_EQ(RotateFlip(*b, c.type), Ok);
    ASSERT_EQ(b->Width(), c.nw) << c.type;
    ASSERT_EQ(b->Height(), c.nh) << c.type;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) EXPECT_EQ(b->GetPixel(c.tx(x, y), c.ty(x, y)), Distinct(x, y)) << c.type;
  }
  auto b = MakeBitmap(5, 3, Distinct);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(RotateFlip(*b, Rotate90FlipNone), Ok);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(b->GetPixel(x, y), Distinct(x, y));
}

TEST(Geometry, FillBlendsSourceOver) {
  auto b = MakeBitmap(4, 4, [](int, int) { return 0u; });
  FillRectangle(*b, Rect{-2, -2, 4, 4}, 0x80FF0000u);
  EXPECT_EQ(b->GetPixel(1, 1), 0x80FF0000u);  // over transparent: the colour itself
  EXPECT_EQ(b->GetPixel(2, 2), 0u);
  FillRectangle(*b, Rect{0, 0, 4, 4}, 0xFF00FF00u);
  EXPECT_EQ(b->GetPixel(1, 1), 0xFF00FF00u);  // opaque: replaces
  FillRectangle(*b, Rect{0, 0, 1, 1}, 0x800000FFu);
  const ARGB p = b->GetPixel(0, 0);
  EXPECT_EQ(AlphaOf(p), 255);
  EXPECT_NEAR(GreenOf(p), 127, 1);
  EXPECT_NEAR(BlueOf(p), 128, 1);
  FillRectangle(*b, Rect{0, 0, 1, 1}, 0x10203040u, CompositingModeSourceCopy);
  EXPECT_EQ(b->GetPixel(0, 0), 0x10203040u);
}

TEST(Geometry, DrawImageAtScalesAlpha) {
  auto dst = MakeBitmap(3, 3, [](int, int) { return 0xFFFFFFFFu; });
  auto src = MakeBitmap(2, 2, [](int, int) { return 0xFF000000u; });
  DrawImageAt(*dst, *src, 1, 1);
  EXPECT_EQ(dst->GetPixel(2, 2), 0xFF000000u);
  EXPECT_EQ(dst->GetPixel(0, 0), 0xFFFFFFFFu);
  DrawImageAt(*dst, *src, -1, -1, 0.5f);
  EXPECT_NEAR(RedOf(dst->GetPixel(0, 0)), 128, 1);
  auto clear = MakeBitmap(2, 2, [](int, int) { return 0u; });
  DrawImageAt(*clear, *src, 0, 0, 0.5f);
  EXPECT_EQ(clear->GetPixel(1, 1), 0x80000000u);
}

TEST(Geometry, AffineQuarterTurnMatchesTheExactTurn) {
  auto src = MakeBitmap(6, 4, Distinct);
  std::unique_ptr<Bitmap> dst;
  ASSERT_EQ(Bitmap::Create(4, 6, &dst), Ok);
  // Clockwise quarter turn: top-left goes to (4, 0), top-right to (4, 6), bottom-left to (0, 0).
  const PointF pts[3] = {{4, 0}, {4, 6}, {0, 0}};
  DrawOptions o;
  o.interpolation = InterpolationModeNearestNeighbor;
  ASSERT_EQ(DrawImagePoints(*dst, pts, *src, RectF{0, 0, 6, 4}, o), Ok);
  auto turned = MakeBitmap(6, 4, Distinct);
  ASSERT_EQ(RotateFlip(*turned, Rotate90FlipNone), Ok);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst->GetPixel(x, y), turned->GetPixel(x, y)) << x << "," << y;
}

}  // namespace
}  // namespace velk::raster

namespace velk::raster {
namespace {

TEST(Gradient, HorizontalRampAndTiling) {
  auto b = MakeBitmap(20, 3, [](int, int) { return 0u; });
  ASSERT_EQ(FillRectangleLinearGradient(*b, Rect{0, 0, 20, 3}, PointF{0, 0}, PointF{10, 0}, 0xFF000000u, 0xFFC8C8C8u), Ok);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(b->GetPixel(0, y), 0xFF000000u);
    EXPECT_EQ(b->GetPixel(5, y), 0xFF646464u);  // half way: 100
    EXPECT_EQ(b->GetPixel(10, y), 0xFF000000u);  // tiled: starts again
    EXPECT_EQ(b->GetPixel(15, y), 0xFF646464u);
  }
  auto c = MakeBitmap(20, 1, [](int, int) { return 0u; });
  ASSERT_EQ(FillRectangleLinearGradient(*c, Rect{0, 0, 20, 1}, PointF{0, 0}, PointF{10, 0}, 0xFF000000u, 0xFFC8C8C8u,
                                        WrapModeClamp), Ok);
  EXPECT_EQ(c->GetPixel(15, 0), 0xFFC8C8C8u);
  EXPECT_EQ(FillRectangleLinearGradient(*c, Rect{0, 0, 20, 1}, PointF{3, 3}, PointF{3, 3}, 0, 0), InvalidParameter);
}

TEST(Gradient, VerticalRampIsConstantAcrossRows) {
  auto b = MakeBitmap(4, 11, [](int, int) { return 0u; });
  ASSERT_EQ(FillRectangleLinearGradient(*b, Rect{0, 0, 4, 11}, PointF{0, 0}, PointF{0, 10}, 0xFFFF0000u, 0xFF0000FFu,
                                        WrapModeClamp), Ok);
  for (int y = 0; y < 11; ++y)
    for (int x = 1; x < 4; ++x) EXPECT_EQ(b->GetPixel(x, y), b->GetPixel(0, y));
  EXPECT_EQ(b->GetPixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(b->GetPixel(0, 10), 0xFF0000FFu);
}

TEST(Geometry, ClipLimitsDrawing) {
  auto src = MakeBitmap(4, 4, [](int, int) { return 0xFF000000u; });
  auto dst = MakeBitmap(8, 8, [](int, int) { return 0xFFFFFFFFu; });
  DrawOptions o;
  o.interpolation = InterpolationModeNearestNeighbor;
  o.clipped = true;
  o.clip = Rect{2, 2, 3, 3};
  ASSERT_EQ(DrawImageRect(*dst, RectF{0, 0, 8, 8}, *src, RectF{0, 0, 4, 4}, o), Ok);
  const PointF pts[3] = {{0, 0}, {8, 0}, {0, 8}};
  auto dst2 = MakeBitmap(8, 8, [](int, int) { return 0xFFFFFFFFu; });
  ASSERT_EQ(DrawImagePoints(*dst2, pts, *src, RectF{0, 0, 4, 4}, o), Ok);
  for (const Bitmap* d : {dst.get(), dst2.get()})
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const bool inside = x >= 2 && x < 5 && y >= 2 && y < 5;
        EXPECT_EQ(d->GetPixel(x, y), inside ? 0xFF000000u : 0xFFFFFFFFu) << x << "," << y;
      }
}

}  // namespace
}  // namespace velk::raster

namespace velk::raster {
namespace {

TEST(ColorMatrixTest, IdentityNegativeAndAlphaScale) {
  const ColorMatrix id = ColorMatrix::Identity();
  for (ARGB c : {0xFF123456u, 0x80FF0000u, 0x00000000u, 0xFFFFFFFFu}) EXPECT_EQ(ApplyColorMatrix(c, id), c);
  ColorMatrix negative{};
  negative.m[0][0] = negative.m[1][1] = negative.m[2][2] = -1;
  negative.m[3][3] = 1;
  negative.m[4][0] = negative.m[4][1] = negative.m[4][2] = 1;
  negative.m[4][4] = 1;
  EXPECT_EQ(ApplyColorMatrix(0xFF102030u, negative), 0xFFEFDFCFu);
  // Alpha-scale cell: the same as drawing with an alpha factor.
  ColorMatrix half = ColorMatrix::Identity();
  half.m[3][3] = 0.5f;
  auto a = MakeBitmap(3, 3, [](int, int) { return 0xFFFFFFFFu; });
  auto b = MakeBitmap(3, 3, [](int, int) { return 0xFFFFFFFFu; });
  auto src = MakeBitmap(2, 2, [](int x, int) { return x ? 0xFF0000FFu : 0xC0FF8000u; });
  DrawImageAt(*a, *src, 1, 1, half);
  DrawImageAt(*b, *src, 1, 1, 0.5f);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_NEAR(RedOf(a->GetPixel(x, y)), RedOf(b->GetPixel(x, y)), 1);
      EXPECT_NEAR(BlueOf(a->GetPixel(x, y)), BlueOf(b->GetPixel(x, y)), 1);
    }
  EXPECT_EQ(a->GetPixel(0, 0), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace velk::raster
