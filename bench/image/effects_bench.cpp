// Prints how long the Gaussian blur (radius 5 and 20) and the sharpen effect
// take on a 24-megapixel picture: the image engine's effects beside libvips
// (vips gaussblur, vips sharpen) and ImageMagick (convert -gaussian-blur,
// -sharpen) on the same pixels in the same run; medians of several runs and
// the ratios.
//
// The engine is timed on the operation alone (the bitmap is in memory). The
// peers read and write their own uncompressed formats (a .v file for vips, a
// memory-mapped .mpc for ImageMagick); the time of a plain copy through the
// same commands is measured too and taken off, so that each figure is the
// operation's own.
//
// The sigma of each peer is the engine's: sigma = (radius + 1) / sqrt(2 ln 255).
//
//   effects_bench [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/spatial_filter.h"
#include "platform/raster/bitmap.h"
#include "platform/raster/codecs.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWidth = 6000, kHeight = 4000;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double TimeIt(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return Median(t);
}

double TimeCommand(int runs, const std::string& command) {
  bool failed = false;
  const double t = TimeIt(runs, [&] { failed |= std::system((command + " >/dev/null 2>&1").c_str()) != 0; });
  return failed ? NAN : t;
}

// A photograph from mate-backgrounds enlarged to 6000 x 4000, or noise.
std::unique_ptr<velk::raster::Bitmap> Picture(const fs::path& dir) {
  std::unique_ptr<velk::raster::Bitmap> bitmap;
  velk::raster::Bitmap::Create(kWidth, kHeight, &bitmap);
  const std::string photo = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  const std::string raw = (dir / "picture.rgba").string();
  if (fs::exists(photo) &&
      std::system(("convert " + photo + " -resize 6000x4000! -depth 8 rgba:" + raw + " 2>/dev/null").c_str()) == 0) {
    std::FILE* f = std::fopen(raw.c_str(), "rb");
    std::vector<unsigned char> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
    if (f != nullptr && std::fread(rgba.data(), 1, rgba.size(), f) == rgba.size()) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth) * kHeight; ++i) {
        bitmap->Pixels()[i] = velk::raster::MakeArgb(rgba[i * 4 + 3], rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2]);
      }
    }
    if (f != nullptr) std::fclose(f);
  } else {
    std::srand(1);
    for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth) * kHeight; ++i) {
      bitmap->Pixels()[i] = 0xFF000000u | static_cast<unsigned>(std::rand());
    }
  }
  return bitmap;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));
  const fs::path dir = fs::temp_directory_path() / ("velk-effects-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::unique_ptr<velk::raster::Bitmap> original = Picture(dir);
  const std::string raw = (dir / "picture.rgba").string();
  const std::string v = (dir / "in.v").string(), mpc = (dir / "in.mpc").string();
  const bool haveVips = std::system(("vips rawload " + raw + " " + v + " 6000 4000 4 >/dev/null 2>&1").c_str()) == 0;
  const bool haveMagick =
      std::system(("convert -size 6000x4000 -depth 8 rgba:" + raw + " " + mpc + " >/dev/null 2>&1").c_str()) == 0;

  std::printf("effects bench: %dx%d, %d runs, medians in seconds (peers net of a plain copy)\n", kWidth, kHeight, runs);
  const double vipsCopy = haveVips ? TimeCommand(runs, "vips copy " + v + " " + (dir / "out.v").string()) : NAN;
  const double magickCopy = haveMagick ? TimeCommand(runs, "convert " + mpc + " " + (dir / "out.mpc").string()) : NAN;

  struct Case {
    const char* what;
    std::function<void(velk::raster::Bitmap&)> ours;
    std::string vips, magick;
  };
  const auto sigma = [](double r) { return (r + 1) / std::sqrt(2 * std::log(255.0)); };
  char s5[32], s20[32];
  std::snprintf(s5, sizeof s5, "%.4f", sigma(5));
  std::snprintf(s20, sizeof s20, "%.4f", sigma(20));
  const Case cases[] = {
      {"gaussian-blur r5", [](velk::raster::Bitmap& b) { PsxImageFilter::GaussianBlur(b, 5, 5); },
       std::string("vips gaussblur ") + v + " " + (dir / "out.v").string() + " " + s5,
       "convert " + mpc + " -gaussian-blur 0x" + s5 + " " + (dir / "out.mpc").string()},
      {"gaussian-blur r20", [](velk::raster::Bitmap& b) { PsxImageFilter::GaussianBlur(b, 20, 20); },
       std::string("vips gaussblur ") + v + " " + (dir / "out.v").string() + " " + s20,
       "convert " + mpc + " -gaussian-blur 0x" + s20 + " " + (dir / "out.mpc").string()},
      {"sharpen", [](velk::raster::Bitmap& b) { PsxImageFilter::CSpatialSharpen(17).SmoothColor(b); },
       "vips sharpen " + v + " " + (dir / "out.v").string(),
       "convert " + mpc + " -sharpen 0x1 " + (dir / "out.mpc").string()},
  };
  std::printf("%-18s %8s %8s %8s %10s %10s\n", "operation", "engine", "vips", "convert", "vips/eng", "conv/eng");
  for (const Case& c : cases) {
    std::unique_ptr<velk::raster::Bitmap> work;
    const double ours = TimeIt(runs, [&] {
      original->Clone(&work);
      c.ours(*work);
    }) - TimeIt(runs, [&] { original->Clone(&work); });
    const double vips = haveVips ? TimeCommand(runs, c.vips) - vipsCopy : NAN;
    const double magick = haveMagick ? TimeCommand(runs, c.magick) - magickCopy : NAN;
    std::printf("%-18s %8.3f %8.3f %8.3f %10.2f %10.2f\n", c.what, ours, vips, magick, vips / ours, magick / ours);
  }
  fs::remove_all(dir);
  return 0;
}
