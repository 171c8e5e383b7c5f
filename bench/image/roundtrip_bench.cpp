// Prints how long the image engine takes for what a page does with a
// 24-megapixel JPEG: Load and Save (quality 90), and Load, an effect
// (gaussian-blur at its default radius 1, sharpen at its default weight) and
// Save, beside the vips commands that do the same from file to file
// (vips copy, vips gaussblur with the engine's sigma, vips sharpen), as
// Debian's vips runs them. The engine runs in this process (the page's work
// without the HTTP request around it); each vips figure is a whole command.
// Runs alternate (engine, vips, engine, ...); each side's median, the median
// of the pairs' ratios (engine / vips) and their spread, beside the goal (at
// most 1.0x vips), "not met" where it is not. bench/image/roundtrip_page_bench.sh
// runs the same as whole pages on velkhost.
//
//   roundtrip_bench [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image/base_image.h"
#include "image/effect_table.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(const std::function<bool()>& fn, bool* failed) {
  const auto t0 = Clock::now();
  if (!fn()) *failed = true;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  const fs::path dir = fs::temp_directory_path() / ("roundtrip_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string in = (dir / "in.jpg").string();
  // A photograph enlarged to 6000 x 4000 at quality 90, or noise.
  const std::string photo = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  std::string make = fs::exists(photo) ? "convert " + photo + " -resize 6000x4000! -quality 90 " + in
                                       : "convert -size 6000x4000 xc: +noise Random -quality 90 " + in;
  if (std::system((make + " 2>/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "roundtrip_bench: ImageMagick could not make the picture\n");
    return 1;
  }
  const std::string out = (dir / "out.jpg").string(), vout = (dir / "vips.jpg").string();
  const double sigma = (1 + 1) / std::sqrt(2 * std::log(255.0));
  char sigmaText[32];
  std::snprintf(sigmaText, sizeof sigmaText, "%.4f", sigma);
  struct Case {
    const char* name;
    const char16_t* effect;
    std::string vips;
  } cases[] = {
      {"load + save", nullptr, "vips copy " + in + " '" + vout + "[Q=90]'"},
      {"load + gaussian-blur + save", u"gaussian-blur",
       "vips gaussblur " + in + " '" + vout + "[Q=90]' " + sigmaText},
      {"load + sharpen + save", u"sharpen", "vips sharpen " + in + " '" + vout + "[Q=90]'"},
  };
  std::printf("24 MP JPEG (6000 x 4000), quality 90; medians of %d alternating runs\n", runs);
  std::printf("%-30s %10s %10s %8s %14s  %s\n", "operation", "engine s", "vips s", "ratio", "spread",
              "goal <= 1.0x");
  const std::u16string inWide = Wide(in), outWide = Wide(out);
  for (const Case& c : cases) {
    std::vector<double> engine, vips, ratios;
    bool failed = false;
    for (int r = 0; r < runs; ++r) {
      engine.push_back(Seconds(
          [&] {
            ImageObj::CBaseImage image;
            if (image.Load(inWide.c_str()) != 0) return false;
            if (c.effect != nullptr) ImageObj::SetEffect(&image, c.effect, nullptr);
            return image.Save(outWide.c_str(), 90, true) == 0;
          },
          &failed));
      vips.push_back(Seconds([&] { return std::system((c.vips + " >/dev/null 2>&1").c_str()) == 0; }, &failed));
      ratios.push_back(engine.back() / vips.back());
    }
    const double e = Median(engine), v = Median(vips), ratio = Median(ratios);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%-30s %10.3f %10.3f %7.2fx %6.2f..%5.2fx  %s%s\n", c.name, e, v, ratio, *lo, *hi,
                ratio <= 1.0 ? "met" : "not met", failed ? " (a run failed)" : "");
  }
  fs::remove_all(dir);
  return 0;
}
