// Small value types of the raster layer: colours, rectangles, points and the
// pixel-format numbers that callers pass when they hand over or lock pixels.
//
// A colour is a straight (not premultiplied) 32-bit ARGB value, alpha in the
// top byte; in memory a pixel is the bytes B, G, R, A. Thread-safety: values.
#pragma once

#include <cstdint>

namespace velk::raster {

using ARGB = std::uint32_t;

constexpr std::uint8_t AlphaOf(ARGB c) { return static_cast<std::uint8_t>(c >> 24); }
constexpr std::uint8_t RedOf(ARGB c) { return static_cast<std::uint8_t>(c >> 16); }
constexpr std::uint8_t GreenOf(ARGB c) { return static_cast<std::uint8_t>(c >> 8); }
constexpr std::uint8_t BlueOf(ARGB c) { return static_cast<std::uint8_t>(c); }
constexpr ARGB MakeArgb(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return (a << 24) | (r << 16) | (g << 8) | b;
}

struct Rect {
  std::int32_t X = 0, Y = 0, Width = 0, Height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct RectF {
  float X = 0, Y = 0, Width = 0, Height = 0;
};

struct PointF {
  float X = 0, Y = 0;
};

// Pixel formats, with the numbers callers know them by.
enum PixelFormat : std::int32_t {
  PixelFormat24bppRGB = 0x00021808,
  PixelFormat32bppRGB = 0x00022009,
  PixelFormat32bppARGB = 0x0026200A,
  PixelFormat32bppPARGB = 0x000E200B,
};

// Quarter turns (clockwise) followed by an optional horizontal flip.
enum RotateFlipType : std::int32_t {
  RotateNoneFlipNone = 0,
  Rotate90FlipNone = 1,
  Rotate180FlipNone = 2,
  Rotate270FlipNone = 3,
  RotateNoneFlipX = 4,
  Rotate90FlipX = 5,
  Rotate180FlipX = 6,
  Rotate270FlipX = 7,
  RotateNoneFlipY = Rotate180FlipX,
  Rotate90FlipY = Rotate270FlipX,
  Rotate180FlipY = RotateNoneFlipX,
  Rotate270FlipY = Rotate90FlipX,
};

enum InterpolationMode : std::int32_t {
  InterpolationModeDefault = 0,
  InterpolationModeLowQuality = 1,
  InterpolationModeHighQuality = 2,
  InterpolationModeBilinear = 3,
  InterpolationModeBicubic = 4,
  InterpolationModeNearestNeighbor = 5,
  InterpolationModeHighQualityBilinear = 6,
  InterpolationModeHighQualityBicubic = 7,
};

// How samples outside the source are read: Clamp reads them as transparent,
// TileFlipXY mirrors the image at its edges.
enum WrapMode : std::int32_t {
  WrapModeTile = 0,
  WrapModeTileFlipX = 1,
  WrapModeTileFlipY = 2,
  WrapModeTileFlipXY = 3,
  WrapModeClamp = 4,
};

enum CompositingMode : std::int32_t {
  CompositingModeSourceOver = 0,
  CompositingModeSourceCopy = 1,
};

}  // namespace velk::raster
