#include "image/layer_styles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "image/color_text.h"
#include "image/effect_params.h"
#include "image/named_effects.h"
#include "image/spatial_filter.h"
#include "platform/raster/draw.h"

namespace PsxLayerStyle {

using velk::raster::AlphaOf;
using velk::raster::BlueOf;
using velk::raster::GreenOf;
using velk::raster::MakeArgb;
using velk::raster::RedOf;

namespace {

constexpr float kPi = 3.14159265f;

// A curve given at x = 0, 0.1, ..., 1.0, linear in between.
float FromTable(const float (&t)[11], float x) {
  const float a = std::clamp(x, 0.0f, 1.0f) * 10.0f;
  const int lo = static_cast<int>(std::floor(a));
  const int hi = static_cast<int>(std::ceil(a));
  return t[lo] - (t[lo] - t[hi]) * (a - static_cast<float>(lo));
}

float LinearContour(float x) { return 1.0f - x; }
float CircleContour(float x) {
  static const float t[11] = {1.0f, 0.97f, 0.93f, 0.9f, 0.86f, 0.81f, 0.75f, 0.65f, 0.52f, 0.33f, 0.0f};
  return FromTable(t, x);
}
float GaussianContour(float x) { return 0.68f * std::sqrt(2.1991148f) * std::exp(-x * x / 0.245f); }
float RingContour(float x) {
  static const float t[11] = {0.85f, 0.17f, 0.0f, 0.12f, 0.5f, 0.88f, 1.0f, 0.88f, 0.5f, 0.12f, 0.0f};
  return FromTable(t, x);
}
float BevelCircleContour(float x) {
  static const float t[11] = {0.95f, 0.67f, 0.48f, 0.35f, 0.25f, 0.19f, 0.14f, 0.1f, 0.07f, 0.03f, 0.0f};
  return FromTable(t, x);
}
float BevelStyle1(float x) {
  static const float t[11] = {1.0f, 0.8f, 0.6f, 0.48f, 0.39f, 0.32f, 0.26f, 0.19f, 0.13f, 0.08f, 0.05f};
  return FromTable(t, x);
}

struct Point {
  double x = 0, y = 0;
};

// The crossing of two segments as the classic segment-intersection test
// finds it: false when one segment lies strictly on one side of the other's
// line, or when they are parallel; the point rounded half away from zero.
bool Intersect(Point p1, Point p2, Point p3, Point p4, Point& out) {
  const auto sameSigns = [](double a, double b) { return (a > 0 && b > 0) || (a < 0 && b < 0); };
  const double a1 = p2.y - p1.y, b1 = p1.x - p2.x, c1 = p2.x * p1.y - p1.x * p2.y;
  const double r3 = a1 * p3.x + b1 * p3.y + c1, r4 = a1 * p4.x + b1 * p4.y + c1;
  if (r3 != 0 && r4 != 0 && sameSigns(r3, r4)) return false;
  const double a2 = p4.y - p3.y, b2 = p3.x - p4.x, c2 = p4.x * p3.y - p3.x * p4.y;
  const double r1 = a2 * p1.x + b2 * p1.y + c2, r2 = a2 * p2.x + b2 * p2.y + c2;
  if (r1 != 0 && r2 != 0 && sameSigns(r1, r2)) return false;
  const double denom = a1 * b2 - a2 * b1;
  if (denom == 0) return false;
  const double offset = std::fabs(denom) / 2;
  double num = b1 * c2 - b2 * c1;
  out.x = std::trunc((num < 0 ? num - offset : num + offset) / denom);
  num = a2 * c1 - a1 * c2;
  out.y = std::trunc((num < 0 ? num - offset : num + offset) / denom);
  return true;
}

// The line through (x0, y0) with the slope of degrees, as a segment between
// x = -20000 and x = 20000.
std::pair<Point, Point> Line(double x0, double y0, double degrees) {
  const double slope = std::tan(degrees * kPi / 180.0);
  return {{-20000, y0 + slope * (-20000 - x0)}, {20000, y0 + slope * (20000 - x0)}};
}

}  // namespace

CAlphaMask CAlphaMask::FromBitmapAlpha(const Bitmap& bitmap) {
  CAlphaMask mask(bitmap.Width(), bitmap.Height());
  const ARGB* p = bitmap.Pixels();
  for (std::size_t i = 0; i < mask.cells_.size(); ++i) mask.cells_[i] = AlphaOf(p[i]);
  return mask;
}

void CAlphaMask::ApplyToBitmapAlpha(Bitmap& bitmap) const {
  if (bitmap.Width() != width_ || bitmap.Height() != height_) return;
  ARGB* p = bitmap.Pixels();
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const ARGB a = static_cast<ARGB>(cells_[i]) * AlphaOf(p[i]) / 255;
    p[i] = (p[i] & 0x00FFFFFFu) | (a << 24);
  }
}

void CAlphaMask::FillThroughMask(Bitmap& bitmap, ARGB colour, bool full) const {
  if (bitmap.Width() != width_ || bitmap.Height() != height_) return;
  ARGB* p = bitmap.Pixels();
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (cells_[i] == 0) continue;
    p[i] = full ? colour : (colour & 0x00FFFFFFu) | (static_cast<ARGB>(cells_[i]) << 24);
  }
}

void CAlphaMask::Offset(int dx, int dy) {
  std::vector<std::uint8_t> moved(cells_.size(), 0);
  for (int y = 0; y < height_; ++y) {
    const long ny = static_cast<long>(y) + dy;
    if (ny < 0 || ny >= height_) continue;
    for (int x = 0; x < width_; ++x) {
      const long nx = static_cast<long>(x) + dx;
      if (nx < 0 || nx >= width_) continue;
      const std::uint8_t c = at(x, y);
      if (c != 0) moved[static_cast<std::size_t>(ny) * width_ + nx] = c;
    }
  }
  cells_.swap(moved);
}

velk::raster::Rect CAlphaMask::Bounds() const {
  int x0 = width_, y0 = height_, x1 = -1, y1 = -1;
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      if (at(x, y) == 0) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

std::vector<std::pair<int, int>> CAlphaMask::TraceEdge(int threshold) const {
  std::vector<std::pair<int, int>> points;
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      if (at(x, y) <= threshold) continue;
      const bool border = x == 0 || y == 0 || x == width_ - 1 || y == height_ - 1;
      if (border || at(x - 1, y) <= threshold || at(x, y - 1) <= threshold || at(x + 1, y) <= threshold ||
          at(x, y + 1) <= threshold) {
        points.emplace_back(x, y);
      }
    }
  }
  return points;
}

void CAlphaMask::Clear() { std::fill(cells_.begin(), cells_.end(), 0); }

CLayerType::CLayerType(int width, int height) : width_(width), height_(height), contour_(&LinearContour) {
  if (Bitmap::Create(width, height, &bitmap_) != velk::raster::Ok) bitmap_.reset();
}

void CLayerType::SetContour(std::u16string_view name, float range) {
  if (name == u"circle") contour_ = &CircleContour;
  else if (name == u"gaussian") contour_ = &GaussianContour;
  else if (name == u"ring") contour_ = &RingContour;
  else contour_ = &LinearContour;
  contourRange_ = range;
}

void CDropShadow::Init(int distance, int angle, int size, ARGB colour) {
  distance_ = distance;
  angle_ = angle;
  size_ = size;
  colour_ = colour | 0xFF000000u;
}

void CDropShadow::Apply(const CAlphaMask& mask) {
  if (!ok()) return;
  const float theta = static_cast<float>(angle_) * kPi / 180.0f;
  CAlphaMask moved = mask;
  moved.Offset(-static_cast<int>(distance_ * std::cos(theta)), static_cast<int>(distance_ * std::sin(theta)));
  moved.FillThroughMask(*bitmap_, colour_, false);
  if (size_ > 0) PsxImageFilter::GaussianBlur(*bitmap_, static_cast<float>(size_), static_cast<float>(size_));
}

void CColorOverlay::Apply(const CAlphaMask& mask) {
  if (ok()) mask.FillThroughMask(*bitmap_, colour_, false);
}

void CGradientOverlay::ParseGradient(std::u16string_view text) {
  std::vector<std::u16string> tokens;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == u' ') ++at;
    const std::size_t end = std::min(text.find(u' ', at), text.size());
    if (end > at) tokens.emplace_back(text.substr(at, std::min<std::size_t>(end - at, 31)));
    at = end;
  }
  if (tokens.empty()) return;
  angle_ = ImageObj::WideToInt(tokens[0]);
  for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
    stops_.push_back({ImageObj::WideToInt(tokens[i]), ImageObj::ParseColor(reinterpret_cast<const WCHAR*>(tokens[i + 1].c_str()))});
  }
}

void CGradientOverlay::Apply(const CAlphaMask& mask) {
  if (!ok()) return;
  velk::raster::Rect r = mask.Bounds();
  r = {r.X - 1, r.Y - 1, r.Width + 2, r.Height + 2};
  GradientFill(*bitmap_, r, angle_, stops_);
  mask.ApplyToBitmapAlpha(*bitmap_);
}

void GradientFill(Bitmap& bitmap, const velk::raster::Rect& rect, int angle, const std::vector<ColorStop>& stops) {
  if (stops.size() < 2 || rect.Width <= 0 || rect.Height <= 0) return;
  const int side = std::max(rect.Width, rect.Height);
  const long long span = static_cast<long long>(stops.back().position) - stops.front().position;
  // Stops that do not rise from first to last give no strip to draw.
  if (span <= 0) return;
  std::unique_ptr<Bitmap> strip;
  if (Bitmap::Create(side, side, &strip) != velk::raster::Ok) return;
  long long offset = 0;
  for (std::size_t i = 0; i + 1 < stops.size() && offset < side; ++i) {
    const long long gap = static_cast<long long>(stops[i + 1].position) - stops[i].position;
    const long long width = (gap * side + span - 1) / span;  // rounded up
    if (width <= 0) continue;
    const float o = static_cast<float>(offset);
    velk::raster::FillRectangleLinearGradient(
        *strip, {static_cast<int>(offset), 0, static_cast<int>(std::min<long long>(width, side)), side},
        {o - 1, 0}, {o + static_cast<float>(width) + 2, 0}, stops[i].colour, stops[i + 1].colour,
        velk::raster::WrapModeTile);
    offset += width;
  }
  // The corners of the rectangle turned by the angle that touches the four
  // corners of rect, with y pointing up from rect's top-left corner.
  const double w = rect.Width, h = rect.Height;
  Point p0{0, 0}, p1{w, 0}, p2{0, -h}, p3{w, -h};
  const int b = angle % 90;
  if (b != 0) {
    const auto l1 = Line(0, 0, b), l4 = Line(w, -h, b);
    const auto l2 = Line(0, -h, b + 90), l3 = Line(w, 0, b + 90);
    p0 = p1 = p2 = p3 = Point{};
    Intersect(l1.first, l1.second, l2.first, l2.second, p0);
    Intersect(l1.first, l1.second, l3.first, l3.second, p1);
    Intersect(l2.first, l2.second, l4.first, l4.second, p2);
    Intersect(l3.first, l3.second, l4.first, l4.second, p3);
  }
  Point order[3];
  if (angle >= 0 && angle < 90) order[0] = p0, order[1] = p1, order[2] = p2;
  else if (angle >= 90 && angle < 180) order[0] = p3, order[1] = p1, order[2] = p2;
  else if (angle >= 180 && angle < 270) order[0] = p3, order[1] = p2, order[2] = p1;
  else order[0] = p0, order[1] = p2, order[2] = p1;
  velk::raster::PointF points[3];
  for (int i = 0; i < 3; ++i) {
    points[i] = {static_cast<float>(rect.X + order[i].x), static_cast<float>(rect.Y - order[i].y)};
  }
  velk::raster::DrawOptions options;
  options.clipped = true;
  options.clip = rect;
  velk::raster::DrawImagePoints(bitmap, points, *strip, {0, 0, static_cast<float>(side), static_cast<float>(side)},
                                options);
}

void CBevelEmboss::SetShape(int, int style, int size, int passes, const Bitmap* source) {
  style_ = style;
  size_ = size;
  passes_ = passes;
  source_ = source;
}

void CBevelEmboss::SetLight(float angle, float altitude, int depth, double brightness) {
  lightAngle_ = angle;
  altitude_ = altitude;
  depth_ = depth;
  brightness_ = brightness;
}

void CBevelEmboss::SetContour(std::u16string_view name, float range) {
  if (name == u"circle") {
    contour_ = &BevelCircleContour;
    contourRange_ = range;
    return;
  }
  CLayerType::SetContour(name, range);
}

namespace {

// The kernel's value of a cell at squared distance d2 from the centre (0
// farther than size).
std::uint8_t KernelValue(int size, int style, float range, float (*contour)(float), int d2) {
  const float g = std::sqrt(static_cast<float>(d2));
  if (g > static_cast<float>(size)) return 0;
  // A bevel of size 0 is one full cell.
  const float m = size == 0 ? 0.0f : g / static_cast<float>(size);
  float o = 1.0f;
  if (range > 0 && m >= 1 - range) o = contour((m - (1 - range)) / range);
  if (style == 1) o *= BevelStyle1(m);
  return static_cast<std::uint8_t>(std::clamp(static_cast<int>(o * 255.0f), 0, 255));
}

// Squared Euclidean distance of every cell to the nearest edge point, exact
// up to limit (cells farther get more than limit): the nearest point of each
// column, then the lower envelope of the column parabolas along each row
// (Felzenszwalb and Huttenlocher), linear in the number of cells.
std::vector<std::int64_t> SquaredDistanceToEdge(int w, int h, const std::vector<std::pair<int, int>>& edge,
                                                std::int64_t limit) {
  const std::int64_t far = limit + 1;
  std::vector<std::int64_t> column(static_cast<std::size_t>(w) * h, far);
  {
    std::vector<std::uint8_t> isEdge(static_cast<std::size_t>(w) * h, 0);
    for (const auto& [x, y] : edge) isEdge[static_cast<std::size_t>(y) * w + x] = 1;
    std::vector<int> last(static_cast<std::size_t>(w), -1);
    for (int y = 0; y < h; ++y) {  // downwards: the nearest edge point above
      for (int x = 0; x < w; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * w + x;
        if (isEdge[at] != 0) last[static_cast<std::size_t>(x)] = y;
        const int from = last[static_cast<std::size_t>(x)];
        if (from >= 0) column[at] = std::min<std::int64_t>(far, std::int64_t{y - from} * (y - from));
      }
    }
    std::fill(last.begin(), last.end(), -1);
    for (int y = h - 1; y >= 0; --y) {  // upwards: the nearest below
      for (int x = 0; x < w; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * w + x;
        if (isEdge[at] != 0) last[static_cast<std::size_t>(x)] = y;
        const int from = last[static_cast<std::size_t>(x)];
        if (from >= 0) column[at] = std::min<std::int64_t>(column[at], std::int64_t{from - y} * (from - y));
      }
    }
  }
  std::vector<std::int64_t> result(static_cast<std::size_t>(w) * h, far);
  std::vector<int> v(static_cast<std::size_t>(w));
  std::vector<double> z(static_cast<std::size_t>(w) + 1);
  for (int y = 0; y < h; ++y) {
    const std::int64_t* f = column.data() + static_cast<std::size_t>(y) * w;
    std::int64_t* out = result.data() + static_cast<std::size_t>(y) * w;
    int k = -1;
    for (int q = 0; q < w; ++q) {
      if (f[q] >= far) continue;  // no edge point near enough in this column
      double s = 0;
      while (k >= 0) {
        const int p = v[static_cast<std::size_t>(k)];
        s = (static_cast<double>(f[q] + std::int64_t{q} * q) - static_cast<double>(f[p] + std::int64_t{p} * p)) /
            (2.0 * (q - p));
        if (s > z[static_cast<std::size_t>(k)]) break;
        --k;
      }
      ++k;
      v[static_cast<std::size_t>(k)] = q;
      z[static_cast<std::size_t>(k)] = k == 0 ? -1e300 : s;
      z[static_cast<std::size_t>(k) + 1] = 1e300;
    }
    if (k < 0) continue;
    int j = 0;
    for (int q = 0; q < w; ++q) {
      while (z[static_cast<std::size_t>(j) + 1] < q) ++j;
      const int p = v[static_cast<std::size_t>(j)];
      out[q] = std::min(far, f[p] + std::int64_t{q - p} * (q - p));
    }
  }
  return result;
}

}  // namespace

std::vector<std::uint8_t> CBevelEmboss::BuildKernel() const {
  const int k = 2 * size_ + 1;
  std::vector<std::uint8_t> kernel(static_cast<std::size_t>(k) * k, 0);
  for (int y = 0; y < k; ++y) {
    for (int x = 0; x < k; ++x) {
      kernel[static_cast<std::size_t>(y) * k + x] =
          KernelValue(size_, style_, contourRange_, contour_, (x - size_) * (x - size_) + (y - size_) * (y - size_));
    }
  }
  return kernel;
}

std::vector<std::uint8_t> CBevelEmboss::ProfileBySquaredDistance() const {
  std::vector<std::uint8_t> profile(static_cast<std::size_t>(size_) * size_ + 1);
  for (std::size_t d2 = 0; d2 < profile.size(); ++d2) {
    profile[d2] = KernelValue(size_, style_, contourRange_, contour_, static_cast<int>(d2));
  }
  return profile;
}

void CBevelEmboss::Smooth(std::vector<std::uint8_t>& grid) const {
  const int w = width_, h = height_;
  for (auto& cell : grid) cell = static_cast<std::uint8_t>(255 - cell);
  for (int pass = 0; pass < passes_; ++pass) {
    for (int y = 1; y < h - 1; ++y) {
      for (int x = 1; x < w - 1; ++x) {
        std::uint8_t& cell = grid[static_cast<std::size_t>(y) * w + x];
        if (cell == 0) continue;
        cell = static_cast<std::uint8_t>((grid[static_cast<std::size_t>(y + 1) * w + x] +
                                          grid[static_cast<std::size_t>(y - 1) * w + x] +
                                          grid[static_cast<std::size_t>(y) * w + x - 1] +
                                          grid[static_cast<std::size_t>(y) * w + x + 1]) >>
                                         2);
      }
    }
  }
}

std::vector<std::uint8_t> CBevelEmboss::BuildHeightMap(const CAlphaMask& mask) const {
  // A small kernel laid on the edge points costs less than the transform's
  // few passes over every cell; both give the same bytes.
  const std::uint64_t side = 2 * static_cast<std::uint64_t>(size_) + 1;
  if (mask.TraceEdge(0).size() * side * side <= 40 * static_cast<std::uint64_t>(width_) * static_cast<std::uint64_t>(height_)) {
    return BuildHeightMapByKernel(mask);
  }
  return BuildHeightMapByDistance(mask);
}

std::vector<std::uint8_t> CBevelEmboss::BuildHeightMapByDistance(const CAlphaMask& mask) const {
  // Each cell takes the largest kernel value over the edge points; when the
  // profile never rises with the distance that is the value at the nearest
  // edge point's distance.
  const int w = width_, h = height_;
  const std::vector<std::pair<int, int>> edge = mask.TraceEdge(0);
  const std::vector<std::uint8_t> profile = ProfileBySquaredDistance();
  if (!std::is_sorted(profile.rbegin(), profile.rend())) return BuildHeightMapByKernel(mask);
  const std::int64_t limit = std::int64_t{size_} * size_;
  const std::vector<std::int64_t> distance = SquaredDistanceToEdge(w, h, edge, limit);
  std::vector<std::uint8_t> grid(static_cast<std::size_t>(w) * h, 255);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (mask.at(x, y) == 0) continue;
      const std::size_t at = static_cast<std::size_t>(y) * w + x;
      grid[at] = distance[at] <= limit ? profile[static_cast<std::size_t>(distance[at])] : 0;
    }
  }
  Smooth(grid);
  return grid;
}

std::vector<std::uint8_t> CBevelEmboss::BuildHeightMapByKernel(const CAlphaMask& mask) const {
  const int w = width_, h = height_;
  std::vector<std::uint8_t> grid(static_cast<std::size_t>(w) * h, 255);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (mask.at(x, y) != 0) grid[static_cast<std::size_t>(y) * w + x] = 0;
    }
  }
  const std::vector<std::uint8_t> kernel = BuildKernel();
  const int k = 2 * size_ + 1;
  for (const auto& [ex, ey] : mask.TraceEdge(0)) {
    for (int j = 0; j < k; ++j) {
      const int y = ey + j - size_;
      if (y < 0 || y >= h) continue;
      for (int i = 0; i < k; ++i) {
        const int x = ex + i - size_;
        const std::uint8_t v = kernel[static_cast<std::size_t>(j) * k + i];
        if (x < 0 || x >= w || v == 0 || mask.at(x, y) == 0) continue;
        std::uint8_t& cell = grid[static_cast<std::size_t>(y) * w + x];
        cell = std::max(cell, v);
      }
    }
  }
  Smooth(grid);
  return grid;
}

void CBevelEmboss::Apply(const CAlphaMask& mask) {
  if (!ok() || (style_ != 0 && style_ != 1) || mask.width() != width_ || mask.height() != height_) return;
  const std::vector<std::uint8_t> heights = BuildHeightMap(mask);
  const float alpha = lightAngle_ * kPi / 180.0f, beta = altitude_ * kPi / 180.0f;
  const float lx = std::cos(alpha) * std::cos(beta) * 255.9f;
  const float ly = std::sin(alpha) * std::cos(beta) * 255.9f;
  const int lz = static_cast<int>(std::sin(beta) * 255.9f);
  const int nz = 1530 / std::max(1, depth_);
  const int w = width_, h = height_;
  const auto H = [&](int x, int y) { return static_cast<int>(heights[static_cast<std::size_t>(y) * w + x]); };
  const bool sourceFits = source_ != nullptr && source_->Width() == w && source_->Height() == h;
  for (int y = 1; y < h - 1; ++y) {
    ARGB* out = bitmap_->Row(y);
    for (int x = 1; x < w - 1; ++x) {
      const int gx = (H(x - 1, y - 1) + H(x - 1, y) + H(x - 1, y + 1)) - (H(x + 1, y - 1) + H(x + 1, y) + H(x + 1, y + 1));
      const int gy = (H(x - 1, y + 1) + H(x, y + 1) + H(x + 1, y + 1)) - (H(x - 1, y - 1) + H(x, y - 1) + H(x + 1, y - 1));
      int shade;
      if (gx == 0 && gy == 0) {
        shade = lz;
      } else {
        const long long d = static_cast<long long>(gx * lx + gy * ly + static_cast<float>(lz) * nz);
        shade = d < 0 ? 0
                      : static_cast<int>(static_cast<double>(d) /
                                         std::sqrt(static_cast<double>(gx) * gx + static_cast<double>(gy) * gy +
                                                   static_cast<double>(nz) * nz));
      }
      if (sourceFits) {
        const ARGB s = source_->Row(y)[x];
        out[x] = MakeArgb(255, std::min(255, RedOf(s) * shade >> 8), std::min(255, GreenOf(s) * shade >> 8),
                          std::min(255, BlueOf(s) * shade >> 8));
      } else {
        const int g = std::clamp(shade, 0, 255);
        out[x] = MakeArgb(255, g, g, g);
      }
    }
  }
  if (brightness_ > 0) ImageObj::AdjustColor(*bitmap_, 0, static_cast<int>(brightness_ * 10), 0, 0, 0);
  mask.ApplyToBitmapAlpha(*bitmap_);
}

}  // namespace PsxLayerStyle

namespace ImageObj {

using PsxLayerStyle::CAlphaMask;
using velk::raster::BlueOf;
using velk::raster::GreenOf;
using velk::raster::MakeArgb;
using velk::raster::RedOf;

void EffectHighlightDropShadow(CBaseImage* image, IImageParam* params) {
  const ARGB foreground = ReadColorParam(params, u"foreground-color", 0xFFFF0000u);
  const ARGB background = ReadColorParam(params, u"background-color", 0x00000000u);
  Bitmap& bitmap = *image->GetBitmap();
  const int w = bitmap.Width(), h = bitmap.Height();
  const CAlphaMask mask = CAlphaMask::FromBitmapAlpha(bitmap);
  PsxLayerStyle::CDropShadow shadow(w, h);
  shadow.Init(3, 135, 5, 0xFF000000u);
  shadow.Apply(mask);
  const auto lighten = [](int v) { return std::min(255, v + (19125 - 75 * v) / 100); };
  PsxLayerStyle::CColorOverlay overlay(w, h);
  overlay.SetColor(MakeArgb(255, lighten(RedOf(foreground)), lighten(GreenOf(foreground)), lighten(BlueOf(foreground))));
  CAlphaMask moved = mask;
  moved.Offset(-2, -2);
  overlay.Apply(moved);
  PsxLayerStyle::CGradientOverlay gradient(w, h);
  char text[64];
  std::snprintf(text, sizeof text, "310 0 #%02x%02x%02x 100 #010101", RedOf(foreground), GreenOf(foreground),
                BlueOf(foreground));
  const std::string narrow(text);
  gradient.ParseGradient(std::u16string(narrow.begin(), narrow.end()));
  gradient.Apply(mask);
  if (!shadow.ok() || !overlay.ok() || !gradient.ok()) return;
  FillBitmapColor(bitmap, background, false);
  DrawLayerAlpha(bitmap, *shadow.bitmap(), 255);
  DrawLayerAlpha(bitmap, *overlay.bitmap(), 255);
  DrawLayerAlpha(bitmap, *gradient.bitmap(), 255);
}

void Effect3dBevel(CBaseImage* image, IImageParam* params) {
  const int lightDegree = ReadIntParam(params, u"light-degree", 130, 0, 360);
  const bool dropShadow = ReadBoolParam(params, u"drop-shadow", false);
  const ARGB shadowColour = ReadColorParam(params, u"drop-shadow-color", 0xC0000000u);
  const int shadowDistance = ReadIntParam(params, u"drop-shadow-dist", 6, 0, 100);
  const int shadowSize = ReadIntParam(params, u"drop-shadow-size", 6, 0, 100);
  const bool gradientOverlay = ReadBoolParam(params, u"gradient-overlay", false);
  const std::u16string gradientData = ReadTextParam(params, u"gradient-overlay-data", u"300 0 #ff0000 100 #550000");
  const int gradientAlpha = ReadIntParam(params, u"gradient-overlay-alpha", 255, 0, 255);
  const bool bevel = ReadBoolParam(params, u"bevel-emboss", false);
  const int bevelSize = ReadIntParam(params, u"bevel-size", 5, 0, 100);
  const int bevelDepth = ReadIntParam(params, u"bevel-depth", 3, 1, 50);
  const double bevelBrightness = ReadRealParam(params, u"bevel-adjust-brightness", 1.0, 0, 100);

  Bitmap& bitmap = *image->GetBitmap();
  const int w = bitmap.Width(), h = bitmap.Height();
  std::unique_ptr<Bitmap> copy = CopyOf(bitmap);
  if (!copy) return;
  FillBitmapColor(bitmap, 0, false);
  const CAlphaMask mask = CAlphaMask::FromBitmapAlpha(*copy);
  std::unique_ptr<PsxLayerStyle::CDropShadow> shadow;
  if (dropShadow) {
    shadow = std::make_unique<PsxLayerStyle::CDropShadow>(w, h);
    shadow->Init(shadowDistance, lightDegree, shadowSize, shadowColour);
    shadow->Apply(mask);
  }
  if (gradientOverlay) {
    PsxLayerStyle::CGradientOverlay gradient(w, h);
    gradient.ParseGradient(gradientData);
    gradient.Apply(mask);
    if (gradient.ok()) DrawLayerAlpha(*copy, *gradient.bitmap(), gradientAlpha);
  }
  if (bevel) {
    PsxLayerStyle::CBevelEmboss emboss(w, h);
    emboss.SetShape(0, 1, bevelSize, 1, copy.get());
    emboss.SetLight(static_cast<float>(lightDegree), 30.0f, bevelDepth, bevelBrightness);
    emboss.Apply(mask);
    if (emboss.ok()) CopyBitmapPixels(*emboss.bitmap(), *copy);
  }
  if (shadow && shadow->ok()) BlendLayer(bitmap, *shadow->bitmap(), 255, BlendMultiply);
  DrawLayerAlpha(bitmap, *copy, 255);
}

}  // namespace ImageObj
