// Prints how long the bevel's height map takes ("3d-bevel" with
// bevel-emboss) on a 1200 x 1200 picture with a ragged alpha, at bevel sizes
// 5, 25 and 100: from the distance to the nearest edge point (the engine's
// way) beside laying the (2 * size + 1)^2 kernel on every edge point (the
// earlier way), and whether both give the same bytes. Goal: a cost that does
// not grow with the square of the size (the figure at size 100 within 2x
// the one at size 5).
//
//   bevel_bench [--size-limit N]   (the kernel way is skipped above size N; default 100)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "image/layer_styles.h"

namespace {

double Seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int limit = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size-limit") == 0 && i + 1 < argc) limit = std::atoi(argv[++i]);
  }
  constexpr int kSide = 1200;
  PsxLayerStyle::CAlphaMask mask(kSide, kSide);
  unsigned seed = 7;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int dx = x - kSide / 2, dy = y - kSide / 2;
      // A disc whose rim is noise: many edge points, as a cut-out photograph has.
      const int r2 = dx * dx + dy * dy, rim = (kSide / 2 - 80) * (kSide / 2 - 80);
      mask.at(x, y) = r2 < rim || (r2 < rim * 5 / 4 && (seed >> 28) < 9) ? 255 : 0;
    }
  }
  std::printf("1200 x 1200, ragged alpha, %zu edge points\n", mask.TraceEdge(0).size());
  std::printf("%6s %14s %14s %10s %s\n", "size", "distance s", "kernel s", "speed-up", "same bytes");
  double atFive = 0, atHundred = 0;
  for (int size : {5, 25, 100}) {
    PsxLayerStyle::CBevelEmboss bevel(kSide, kSide);
    bevel.SetShape(0, 1, size, 1, nullptr);
    std::vector<std::uint8_t> fast, slow;
    const double f = Seconds([&] { fast = bevel.BuildHeightMapByDistance(mask); });
    if (size == 5) atFive = f;
    if (size == 100) atHundred = f;
    if (size <= limit) {
      const double s = Seconds([&] { slow = bevel.BuildHeightMapByKernel(mask); });
      std::printf("%6d %14.3f %14.3f %9.1fx %s\n", size, f, s, s / f, fast == slow ? "yes" : "NO");
    } else {
      std::printf("%6d %14.3f %14s %10s %s\n", size, f, "-", "-", "-");
    }
  }
  const double growth = atHundred / atFive;
  std::printf("size 100 / size 5: %.2fx (goal <= 2x: %s)\n", growth, growth <= 2.0 ? "met" : "not met");
  // What the effect runs: the cheaper of the two for each size.
  for (int size : {5, 100}) {
    PsxLayerStyle::CBevelEmboss bevel(kSide, kSide);
    bevel.SetShape(0, 1, size, 1, nullptr);
    std::printf("size %d, the effect's choice: %.3f s\n", size, Seconds([&] { bevel.BuildHeightMap(mask); }));
  }
  return 0;
}
