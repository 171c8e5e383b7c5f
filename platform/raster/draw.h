// Pixel drawing on bitmaps: fills, quarter turns and flips, scaled and
// transformed image drawing, and (in vector.h) antialiased lines and text.
//
// Drawing composes "source over" in straight ARGB: an opaque source replaces
// the pixel exactly, a source over a transparent pixel leaves the source's
// own colour, and untouched pixels are never rewritten. Scaled drawing
// resamples in premultiplied floats (so transparent pixels do not darken their
// neighbours) with a separable filter: sample centres at +0.5, weights
// normalised to sum 1, the filter widened by the scale when a high-quality
// mode shrinks. Results are deterministic for the same inputs.
// Thread-safety: functions on caller-owned bitmaps; no shared state.
#pragma once

#include "platform/raster/bitmap.h"
#include "platform/raster/geometry_types.h"
#include "platform/raster/status.h"

namespace velk::raster {

// Fills the part of rect inside the bitmap with colour.
void FillRectangle(Bitmap& bitmap, const Rect& rect, ARGB colour,
                   CompositingMode mode = CompositingModeSourceOver);

// Quarter turns (clockwise) and flips in place; exact pixel moves.
Status RotateFlip(Bitmap& bitmap, RotateFlipType type);

// What DrawImageRect and DrawImagePoints read: a source area, the filter, how
// the source's edges are extended, and a factor on the source's alpha (the
// alpha-scale cell of a colour matrix; 1 draws unchanged).
struct DrawOptions {
  InterpolationMode interpolation = InterpolationModeBilinear;
  WrapMode wrap = WrapModeClamp;
  float alpha_scale = 1.0f;
  // When set, only destination pixels inside clip are drawn.
  bool clipped = false;
  Rect clip;
};

// Draws src_rect of src scaled into dest (pixel units) on dst.
// InvalidParameter for an empty source area or a zero-size destination.
Status DrawImageRect(Bitmap& dst, const RectF& dest, const Bitmap& src, const RectF& src_rect,
                     const DrawOptions& options);

// Draws src_rect of src onto the parallelogram whose corners are points[0]
// (source top-left), points[1] (top-right) and points[2] (bottom-left).
Status DrawImagePoints(Bitmap& dst, const PointF points[3], const Bitmap& src, const RectF& src_rect,
                       const DrawOptions& options);

// Fills the part of rect inside the bitmap with a linear gradient: colour c1
// at p1, c2 at p2, straight ARGB interpolated along the line p1->p2 and
// constant across it; beyond the ends it repeats (WrapModeTile) or holds the
// end colours (WrapModeClamp). Pixel (x, y) takes the colour at (x, y).
// InvalidParameter when p1 and p2 coincide.
Status FillRectangleLinearGradient(Bitmap& bitmap, const Rect& rect, const PointF& p1, const PointF& p2, ARGB c1,
                                   ARGB c2, WrapMode wrap = WrapModeTile);

// Draws src at (x, y) at its own size: an exact per-pixel blend.
void DrawImageAt(Bitmap& dst, const Bitmap& src, std::int32_t x, std::int32_t y, float alpha_scale = 1.0f);

// A 5 x 5 colour matrix on row vectors (red, green, blue, alpha, 1) with
// channels scaled to 0..1: output channel j = sum over i of v[i] * m[i][j];
// row 4 is the translation and column 4 is unused.
struct ColorMatrix {
  float m[5][5];
  static ColorMatrix Identity();
};

// A straight ARGB colour through the matrix, each channel clamped to 0..1
// and rounded to the nearest of 0..255.
ARGB ApplyColorMatrix(ARGB colour, const ColorMatrix& matrix);

// DrawImageAt with every source pixel first put through the matrix.
void DrawImageAt(Bitmap& dst, const Bitmap& src, std::int32_t x, std::int32_t y, const ColorMatrix& matrix);

}  // namespace velk::raster
