// Internal: the one "source over" blend of the raster layer, on straight
// ARGB destination pixels and a premultiplied float source (0..255 scale).
#pragma once

#include <algorithm>
#include <cmath>

#include "platform/raster/geometry_types.h"

namespace velk::raster::detail {

struct Premul {
  float a = 0, r = 0, g = 0, b = 0;
};

inline Premul ToPremul(ARGB c) {
  const float a = static_cast<float>(AlphaOf(c));
  const float k = a / 255.0f;
  return {a, RedOf(c) * k, GreenOf(c) * k, BlueOf(c) * k};
}

inline std::uint32_t Round255(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint32_t>(v + 0.5f);
}

// dst = src over dst. src channels are premultiplied; out-of-range values
// (from sharpening filters) are clamped first.
inline ARGB BlendOver(ARGB dst, Premul s) {
  s.a = std::clamp(s.a, 0.0f, 255.0f);
  if (s.a <= 0.0f) return dst;
  s.r = std::clamp(s.r, 0.0f, s.a);
  s.g = std::clamp(s.g, 0.0f, s.a);
  s.b = std::clamp(s.b, 0.0f, s.a);
  const float da = static_cast<float>(AlphaOf(dst));
  const float keep = (255.0f - s.a) / 255.0f * (da / 255.0f);  // weight of the destination
  const float out_a = s.a + da * (255.0f - s.a) / 255.0f;
  if (da == 0.0f || s.a >= 255.0f) {
    const float k = 255.0f / s.a;
    return MakeArgb(Round255(s.a), Round255(s.r * k), Round255(s.g * k), Round255(s.b * k));
  }
  const float k = 255.0f / out_a;
  return MakeArgb(Round255(out_a), Round255((s.r + RedOf(dst) * keep) * k), Round255((s.g + GreenOf(dst) * keep) * k),
                  Round255((s.b + BlueOf(dst) * keep) * k));
}

}  // namespace velk::raster::detail
