// Layer styles from the shape of an image: its alpha channel becomes an
// 8-bit mask (CAlphaMask), and each style paints its own ARGB bitmap of the
// image size from the mask (a drop shadow, a flat colour, a gradient, a lit
// bevel). The effects "highlight-drop-shadow" and "3d-bevel" are built from
// them. Everything runs on the calling thread on caller-owned bitmaps.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "image/base_image.h"
#include "image/image_param.h"
#include "platform/raster/bitmap.h"

namespace PsxLayerStyle {

using velk::raster::ARGB;
using velk::raster::Bitmap;

class CAlphaMask {
 public:
  CAlphaMask() = default;
  CAlphaMask(int width, int height) : width_(width), height_(height), cells_(static_cast<std::size_t>(width) * height) {}

  static CAlphaMask FromBitmapAlpha(const Bitmap& bitmap);
  // Each pixel's alpha becomes cell * alpha / 255; colours stay.
  void ApplyToBitmapAlpha(Bitmap& bitmap) const;
  // Pixels under a set cell become colour (full), or colour's red, green
  // and blue with the cell as alpha.
  void FillThroughMask(Bitmap& bitmap, ARGB colour, bool full) const;
  // Every set cell moved by (dx, dy); cells moved outside are dropped.
  void Offset(int dx, int dy);
  // The smallest rectangle (x, y, width, height) holding every set cell.
  velk::raster::Rect Bounds() const;
  // Cells above threshold on the border or with a 4-neighbour at or below it.
  std::vector<std::pair<int, int>> TraceEdge(int threshold) const;
  void Clear();

  int width() const { return width_; }
  int height() const { return height_; }
  std::uint8_t at(int x, int y) const { return cells_[static_cast<std::size_t>(y) * width_ + x]; }
  std::uint8_t& at(int x, int y) { return cells_[static_cast<std::size_t>(y) * width_ + x]; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> cells_;
};

using Contour = float (*)(float x);

class CLayerType {
 public:
  virtual ~CLayerType() = default;
  // Renders the style into its bitmap; false when it has no bitmap.
  virtual void Apply(const CAlphaMask& mask) = 0;
  virtual void SetContour(std::u16string_view name, float range);
  virtual bool HasOffset(int, int, int, int) const { return false; }

  Bitmap* bitmap() { return bitmap_.get(); }
  bool ok() const { return bitmap_ != nullptr; }

 protected:
  CLayerType(int width, int height);

  int width_;
  int height_;
  std::unique_ptr<Bitmap> bitmap_;
  Contour contour_;
  float contourRange_ = 0.5f;
};

class CDropShadow : public CLayerType {
 public:
  CDropShadow(int width, int height) : CLayerType(width, height) {}
  void Init(int distance, int angle, int size, ARGB colour);
  void Apply(const CAlphaMask& mask) override;
  bool HasOffset(int, int, int, int) const override { return true; }

 private:
  int distance_ = 5;
  int angle_ = 120;
  int size_ = 5;
  ARGB colour_ = 0xFF000000u;
};

class CColorOverlay : public CLayerType {
 public:
  CColorOverlay(int width, int height) : CLayerType(width, height) {}
  void SetColor(ARGB colour) { colour_ = colour | 0xFF000000u; }
  void Apply(const CAlphaMask& mask) override;

 private:
  ARGB colour_ = 0xFF000000u;
};

struct ColorStop {
  int position;
  ARGB colour;
};

class CGradientOverlay : public CLayerType {
 public:
  CGradientOverlay(int width, int height) : CLayerType(width, height) {}
  // "angle position colour position colour ..."; an empty text changes nothing.
  void ParseGradient(std::u16string_view text);
  void Apply(const CAlphaMask& mask) override;

  const std::vector<ColorStop>& stops() const { return stops_; }
  int angle() const { return angle_; }

 private:
  std::vector<ColorStop> stops_;
  int angle_ = 0;
};

class CBevelEmboss : public CLayerType {
 public:
  CBevelEmboss(int width, int height) : CLayerType(width, height) {}
  void SetShape(int value, int style, int size, int passes, const Bitmap* source);
  void SetLight(float angle, float altitude, int depth, double brightness);
  void SetContour(std::u16string_view name, float range) override;
  void Apply(const CAlphaMask& mask) override;

  // The (2 * size + 1)^2 kernel of the bevel's profile.
  std::vector<std::uint8_t> BuildKernel() const;

  // The height map: the kernel laid on every edge point, then inverted and
  // smoothed. BuildHeightMapByDistance computes it from the distance of each
  // cell to the nearest edge point when the profile falls with the distance
  // (every contour but "ring"), at a cost that does not depend on the size;
  // BuildHeightMapByKernel lays the kernel itself (edge points x (2 * size +
  // 1)^2), for the other profiles. Both give the same bytes; BuildHeightMap
  // takes the cheaper.
  std::vector<std::uint8_t> BuildHeightMap(const CAlphaMask& mask) const;
  std::vector<std::uint8_t> BuildHeightMapByDistance(const CAlphaMask& mask) const;
  std::vector<std::uint8_t> BuildHeightMapByKernel(const CAlphaMask& mask) const;

 private:
  // The kernel's value at squared distance 0 .. size * size from its centre.
  std::vector<std::uint8_t> ProfileBySquaredDistance() const;
  void Smooth(std::vector<std::uint8_t>& grid) const;

  int style_ = 0;
  int size_ = 5;
  int passes_ = 1;
  const Bitmap* source_ = nullptr;
  float lightAngle_ = 30;
  float altitude_ = 30;
  int depth_ = 3;
  double brightness_ = 1.0;
  bool bevelCircle_ = false;
};

// The gradient of stops at angle, filled into rect of bitmap.
void GradientFill(Bitmap& bitmap, const velk::raster::Rect& rect, int angle, const std::vector<ColorStop>& stops);

}  // namespace PsxLayerStyle

namespace ImageObj {
void EffectHighlightDropShadow(CBaseImage* image, IImageParam* params);
void Effect3dBevel(CBaseImage* image, IImageParam* params);
}  // namespace ImageObj
