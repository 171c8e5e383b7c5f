#include "jpeg/dct.h"

#include <cmath>

namespace {

// The factorisation leaves output (u, v) scaled by 8 x s(u) x s(v), with
// s(0) = 1 and s(k) = cos(k pi / 16) x sqrt(2); kScale undoes that.
struct OutputScale {
  float value[64];
  OutputScale() {
    const double pi = std::acos(-1.0);
    double s[8];
    for (int k = 0; k < 8; ++k) s[k] = k == 0 ? 1.0 : std::cos(k * pi / 16.0) * std::sqrt(2.0);
    for (int v = 0; v < 8; ++v) {
      for (int u = 0; u < 8; ++u) value[8 * v + u] = static_cast<float>(1.0 / (8.0 * s[u] * s[v]));
    }
  }
};

const OutputScale& TheScale() {
  static const OutputScale scale;
  return scale;
}

// One 8-point pass over d[0], d[stride], ... d[7 * stride], in place.
inline void Aan8(float* d, int stride) {
  const float tmp0 = d[0] + d[7 * stride];
  const float tmp7 = d[0] - d[7 * stride];
  const float tmp1 = d[stride] + d[6 * stride];
  const float tmp6 = d[stride] - d[6 * stride];
  const float tmp2 = d[2 * stride] + d[5 * stride];
  const float tmp5 = d[2 * stride] - d[5 * stride];
  const float tmp3 = d[3 * stride] + d[4 * stride];
  const float tmp4 = d[3 * stride] - d[4 * stride];

  // Even part.
  float tmp10 = tmp0 + tmp3;
  float tmp13 = tmp0 - tmp3;
  float tmp11 = tmp1 + tmp2;
  float tmp12 = tmp1 - tmp2;
  d[0] = tmp10 + tmp11;
  d[4 * stride] = tmp10 - tmp11;
  const float z1 = (tmp12 + tmp13) * 0.707106781f;
  d[2 * stride] = tmp13 + z1;
  d[6 * stride] = tmp13 - z1;

  // Odd part.
  tmp10 = tmp4 + tmp5;
  tmp11 = tmp5 + tmp6;
  tmp12 = tmp6 + tmp7;
  const float z5 = (tmp10 - tmp12) * 0.382683433f;
  const float z2 = 0.541196100f * tmp10 + z5;
  const float z4 = 1.306562965f * tmp12 + z5;
  const float z3 = tmp11 * 0.707106781f;
  const float z11 = tmp7 + z3;
  const float z13 = tmp7 - z3;
  d[5 * stride] = z13 + z2;
  d[3 * stride] = z13 - z2;
  d[stride] = z11 + z4;
  d[7 * stride] = z11 - z4;
}

}  // namespace

void ForwardDct8x8(const float* samples, float* coefficients) {
  float d[64];
  for (int i = 0; i < 64; ++i) d[i] = samples[i];
  for (int y = 0; y < 8; ++y) Aan8(d + 8 * y, 1);
  for (int x = 0; x < 8; ++x) Aan8(d + x, 8);
  const float* scale = TheScale().value;
  for (int i = 0; i < 64; ++i) coefficients[i] = d[i] * scale[i];
}
