#include "jpeg/dct.h"

#include <cmath>

namespace {

// kBasis[u][x] = c(u)/2 * cos((2x+1)u pi / 16), c(0) = 1/sqrt(2), else 1.
struct Basis {
  double value[8][8];
  Basis() {
    const double pi = std::acos(-1.0);
    for (int u = 0; u < 8; ++u) {
      const double scale = u == 0 ? std::sqrt(0.125) : 0.5;
      for (int x = 0; x < 8; ++x) value[u][x] = scale * std::cos((2 * x + 1) * u * pi / 16.0);
    }
  }
};

const Basis& TheBasis() {
  static const Basis basis;
  return basis;
}

}  // namespace

void ForwardDct8x8(const float* samples, float* coefficients) {
  const auto& b = TheBasis().value;
  double rows[64];
  for (int y = 0; y < 8; ++y) {
    const float* in = samples + 8 * y;
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int x = 0; x < 8; ++x) sum += b[u][x] * in[x];
      rows[8 * y + u] = sum;
    }
  }
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int y = 0; y < 8; ++y) sum += b[v][y] * rows[8 * y + u];
      coefficients[8 * v + u] = static_cast<float>(sum);
    }
  }
}
