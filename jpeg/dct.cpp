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

// The 8-point transform of the eight columns of a block at once: out[8 v + x]
// is output v of column x (in[x], in[8 + x], ... in[56 + x]). Every step is
// the same for the eight columns, so the compiler does them side by side.
inline void TransformColumns(const float* in, float* out) {
  for (int x = 0; x < 8; ++x) {
    const float tmp0 = in[x] + in[56 + x];
    const float tmp7 = in[x] - in[56 + x];
    const float tmp1 = in[8 + x] + in[48 + x];
    const float tmp6 = in[8 + x] - in[48 + x];
    const float tmp2 = in[16 + x] + in[40 + x];
    const float tmp5 = in[16 + x] - in[40 + x];
    const float tmp3 = in[24 + x] + in[32 + x];
    const float tmp4 = in[24 + x] - in[32 + x];

    // Even part.
    const float tmp10 = tmp0 + tmp3;
    const float tmp13 = tmp0 - tmp3;
    const float tmp11 = tmp1 + tmp2;
    const float tmp12 = tmp1 - tmp2;
    out[x] = tmp10 + tmp11;
    out[32 + x] = tmp10 - tmp11;
    const float z1 = (tmp12 + tmp13) * 0.707106781f;
    out[16 + x] = tmp13 + z1;
    out[48 + x] = tmp13 - z1;

    // Odd part.
    const float odd10 = tmp4 + tmp5;
    const float odd11 = tmp5 + tmp6;
    const float odd12 = tmp6 + tmp7;
    const float z5 = (odd10 - odd12) * 0.382683433f;
    const float z2 = 0.541196100f * odd10 + z5;
    const float z4 = 1.306562965f * odd12 + z5;
    const float z3 = odd11 * 0.707106781f;
    const float z11 = tmp7 + z3;
    const float z13 = tmp7 - z3;
    out[40 + x] = z13 + z2;
    out[24 + x] = z13 - z2;
    out[8 + x] = z11 + z4;
    out[56 + x] = z11 - z4;
  }
}

inline void Transpose(const float* in, float* out) {
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) out[8 * x + y] = in[8 * y + x];
  }
}

}  // namespace

// Columns, then (transposed) rows: the same arithmetic as one pass over the
// rows and one over the columns, in the other order.
void ForwardDct8x8(const float* samples, float* coefficients) {
  float a[64];
  float b[64];
  TransformColumns(samples, a);
  Transpose(a, b);
  TransformColumns(b, a);
  Transpose(a, b);
  const float* scale = TheScale().value;
  for (int i = 0; i < 64; ++i) coefficients[i] = b[i] * scale[i];
}
