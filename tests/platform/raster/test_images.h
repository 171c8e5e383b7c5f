// Small synthetic bitmaps for the raster tests.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "platform/raster/bitmap.h"

namespace velk::raster::testing {

// A w x h bitmap whose pixel (x, y) is f(x, y).
template <typename F>
std::unique_ptr<Bitmap> MakeBitmap(int w, int h, F f) {
  std::unique_ptr<Bitmap> b;
  EXPECT_EQ(Bitmap::Create(w, h, &b), Ok);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->SetPixel(x, y, f(x, y));
  return b;
}

// Distinct opaque colour per position.
inline ARGB Distinct(int x, int y) { return MakeArgb(255, static_cast<std::uint32_t>(x * 17 + 3), static_cast<std::uint32_t>(y * 29 + 5), static_cast<std::uint32_t>((x + y) * 7)); }

}  // namespace velk::raster::testing
