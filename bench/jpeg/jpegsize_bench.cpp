// Prints how small the re-encoder's files are and what they cost: for a corpus
// of losslessly stored photographs and renders (PNG files that Debian's
// wallpaper packages install), at qualities 50 to 95 with 2x2 chroma
// subsampling, the total bytes and mean PSNR (RGB, against the PNG) of
//   - the re-encoder with both size techniques (its default),
//   - with trellis quantisation only, with the scan search only, with neither,
//   - cjpeg -progressive -optimize -quality Q (the same tables),
// the encoding times, and the Bjontegaard delta rate (bytes at equal PSNR,
// cubic fit over the qualities) of each re-encoder variant against cjpeg.
//
//   jpegsize_bench [--files N] [--qualities 50,60,...] [PNG...]
//
// The re-encoder reads each picture as a 24-bit BMP written beforehand (its
// time includes reading it); cjpeg reads a PPM (its time includes starting the
// program). No test: figures only.
#include <png.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/jpeg/cjpeg_peer.h"
#include "jpeg/reencoder.h"

namespace {

using jpeg_bench::CjpegVersion;
using jpeg_bench::FileSize;
using jpeg_bench::Run;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // 3 per pixel, rows top first
};

bool ReadPng(const std::string& path, Rgb* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  out->pixels.resize(PNG_IMAGE_SIZE(image));
  // Transparent parts composed onto mid grey: some MATE backgrounds are white
  // or dark shapes meant to lie on a coloured desktop, and either would vanish
  // on white or black (a flat picture says nothing about an encoder).
  png_color grey{128, 128, 128};
  if (!png_image_finish_read(&image, &grey, out->pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

bool WriteBmp(const std::string& path, const Rgb& rgb) {
  const int rowBytes = (rgb.width * 3 + 3) / 4 * 4;
  const std::uint32_t dataSize = static_cast<std::uint32_t>(rowBytes) * static_cast<std::uint32_t>(rgb.height);
  std::vector<unsigned char> file(54 + dataSize, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, static_cast<std::uint32_t>(file.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(rgb.width));
  put32(22, static_cast<std::uint32_t>(rgb.height));
  file[26] = 1;
  file[28] = 24;
  put32(34, dataSize);
  for (int y = 0; y < rgb.height; ++y) {
    const unsigned char* in = rgb.pixels.data() + static_cast<std::size_t>(rgb.height - 1 - y) * rgb.width * 3;
    unsigned char* out = file.data() + 54 + static_cast<std::size_t>(y) * rowBytes;
    for (int x = 0; x < rgb.width; ++x) {
      out[3 * x] = in[3 * x + 2];
      out[3 * x + 1] = in[3 * x + 1];
      out[3 * x + 2] = in[3 * x];
    }
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  return std::fclose(f) == 0 && ok;
}

bool WritePpm(const std::string& path, const Rgb& rgb) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", rgb.width, rgb.height);
  const bool ok = std::fwrite(rgb.pixels.data(), 1, rgb.pixels.size(), f) == rgb.pixels.size();
  return std::fclose(f) == 0 && ok;
}

// Squared error against the original; -1 when the file does not decode.
double SquaredError(const std::string& path, const Rgb& original) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  double sum = 0;
  std::vector<unsigned char> row(static_cast<std::size_t>(cinfo.output_width) * 3);
  const bool sameSize = static_cast<int>(cinfo.output_width) == original.width &&
                        static_cast<int>(cinfo.output_height) == original.height;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    const int y = static_cast<int>(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (!sameSize) continue;
    const unsigned char* in = original.pixels.data() + static_cast<std::size_t>(y) * original.width * 3;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const double d = static_cast<double>(row[i]) - in[i];
      sum += d * d;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return sameSize ? sum : -1;
}

double Psnr(double squaredError, const Rgb& rgb) {
  const double mse = squaredError / (static_cast<double>(rgb.pixels.size()));
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// --- Bjontegaard delta rate ----------------------------------------------------

// Least-squares cubic through (x, y); coefficients of x^0..x^3.
std::array<double, 4> FitCubic(const std::vector<double>& x, const std::vector<double>& y) {
  double a[4][5] = {};
  for (std::size_t i = 0; i < x.size(); ++i) {
    double p[7];
    p[0] = 1;
    for (int k = 1; k < 7; ++k) p[k] = p[k - 1] * x[i];
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) a[r][c] += p[r + c];
      a[r][4] += p[r] * y[i];
    }
  }
  for (int c = 0; c < 4; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    for (int k = 0; k < 5; ++k) std::swap(a[c][k], a[pivot][k]);
    for (int r = 0; r < 4; ++r) {
      if (r == c || a[c][c] == 0) continue;
      const double f = a[r][c] / a[c][c];
      for (int k = 0; k < 5; ++k) a[r][k] -= f * a[c][k];
    }
  }
  std::array<double, 4> coef{};
  for (int r = 0; r < 4; ++r) coef[static_cast<std::size_t>(r)] = a[r][r] == 0 ? 0 : a[r][4] / a[r][r];
  return coef;
}

double IntegrateCubic(const std::array<double, 4>& c, double from, double to) {
  auto primitive = [&](double x) { return c[0] * x + c[1] * x * x / 2 + c[2] * x * x * x / 3 + c[3] * x * x * x * x / 4; };
  return primitive(to) - primitive(from);
}

// Percent more bytes of `test` than of `anchor` at equal PSNR (negative: fewer).
double BdRate(const std::vector<double>& anchorBytes, const std::vector<double>& anchorPsnr,
              const std::vector<double>& testBytes, const std::vector<double>& testPsnr) {
  // PSNR centred for a well-conditioned fit.
  double centre = 0;
  for (double p : anchorPsnr) centre += p / static_cast<double>(anchorPsnr.size());
  std::vector<double> xa, ya, xt, yt;
  for (std::size_t i = 0; i < anchorBytes.size(); ++i) {
    xa.push_back(anchorPsnr[i] - centre);
    ya.push_back(std::log(anchorBytes[i]));
    xt.push_back(testPsnr[i] - centre);
    yt.push_back(std::log(testBytes[i]));
  }
  const double lo = std::max(*std::min_element(xa.begin(), xa.end()), *std::min_element(xt.begin(), xt.end()));
  const double hi = std::min(*std::max_element(xa.begin(), xa.end()), *std::max_element(xt.begin(), xt.end()));
  if (hi <= lo) return NAN;
  const double difference = (IntegrateCubic(FitCubic(xt, yt), lo, hi) - IntegrateCubic(FitCubic(xa, ya), lo, hi)) / (hi - lo);
  return (std::exp(difference) - 1) * 100;
}

// --- Corpus ------------------------------------------------------------------------

// The PNG pictures of the wallpaper packages: per Plasma wallpaper its smallest
// image (the others are the same picture at other sizes), every MATE
// background, one sway background.
std::vector<std::string> DefaultCorpus() {
  std::vector<std::string> files;
  std::error_code ec;
  if (fs::is_directory("/usr/share/wallpapers", ec)) {
    for (const auto& wallpaper : fs::directory_iterator("/usr/share/wallpapers", ec)) {
      const fs::path images = wallpaper.path() / "contents" / "images";
      std::string best;
      long long bestPixels = 0;
      if (!fs::is_directory(images, ec)) continue;
      for (const auto& entry : fs::directory_iterator(images, ec)) {
        if (entry.is_symlink() || entry.path().extension() != ".png") continue;
        int w = 0, h = 0;
        if (std::sscanf(entry.path().stem().c_str(), "%dx%d", &w, &h) != 2) continue;
        const long long pixels = static_cast<long long>(w) * h;
        if (best.empty() || pixels < bestPixels) {
          best = entry.path().string();
          bestPixels = pixels;
        }
      }
      if (!best.empty()) files.push_back(best);
    }
  }
  if (fs::is_directory("/usr/share/backgrounds/mate", ec)) {
    for (const auto& entry : fs::recursive_directory_iterator("/usr/share/backgrounds/mate", ec)) {
      if (entry.is_regular_file() && entry.path().extension() == ".png") files.push_back(entry.path().string());
    }
  }
  const std::string sway = "/usr/share/backgrounds/sway/Sway_Wallpaper_Blue_1920x1080.png";
  if (fs::exists(sway, ec)) files.push_back(sway);
  std::sort(files.begin(), files.end());
  return files;
}

// --- Runs --------------------------------------------------------------------------

struct Variant {
  const char* name;
  bool cjpeg;
  ReencodeOptions options;
};

struct Totals {
  double bytes = 0;
  double psnrSum = 0;
  double seconds = 0;
  int files = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> qualities = {50, 60, 70, 80, 90, 95};
  std::vector<std::string> files;
  std::size_t maxFiles = SIZE_MAX;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) {
      maxFiles = static_cast<std::size_t>(std::atoi(argv[++i]));
    } else if (arg == "--qualities" && i + 1 < argc) {
      qualities.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        qualities.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (comma == nullptr) break;
        p = comma + 1;
      }
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) files = DefaultCorpus();
  if (files.size() > maxFiles) files.resize(maxFiles);
  if (files.empty()) {
    std::fprintf(stderr, "no PNG corpus (install plasma-workspace-wallpapers, mate-backgrounds, sway-backgrounds)\n");
    return 1;
  }

  const Variant variants[] = {
      {"reencoder (both)", false, {true, true}},
      {"trellis only", false, {true, false}},
      {"scan search only", false, {false, true}},
      {"neither", false, {false, false}},
      {"cjpeg -prog -opt", true, {false, false}},
  };
  constexpr std::size_t kVariants = std::size(variants);
  constexpr std::size_t kCjpeg = kVariants - 1;

  char work[] = "/tmp/jpegsize-bench-XXXXXX";
  if (mkdtemp(work) == nullptr) return 1;
  const std::string dir = work;
  const std::string bmp = dir + "/in.bmp";
  const std::string ppm = dir + "/in.ppm";
  const std::string out = dir + "/out.jpg";

  std::map<int, std::array<Totals, kVariants>> totals;
  long long pixels = 0;
  std::printf("peer: cjpeg of %s (Debian's; the ratios are against libjpeg-turbo's encoder, not mozjpeg's)\n",
              CjpegVersion().c_str());
  std::printf("corpus: %zu PNG files\n", files.size());
  for (const std::string& file : files) {
    Rgb rgb;
    if (!ReadPng(file, &rgb) || !WriteBmp(bmp, rgb) || !WritePpm(ppm, rgb)) {
      std::printf("  skipped %s (unreadable)\n", file.c_str());
      continue;
    }
    pixels += static_cast<long long>(rgb.width) * rgb.height;
    std::printf("  %s %dx%d (per quality: bytes/PSNR of each variant in the order of the table)\n", file.c_str(),
                rgb.width, rgb.height);
    std::fflush(stdout);
    for (const int q : qualities) {
      for (std::size_t v = 0; v < kVariants; ++v) {
        const auto start = Clock::now();
        bool ok;
        if (variants[v].cjpeg) {
          ok = Run("cjpeg -progressive -optimize -quality " + std::to_string(q) + " -outfile '" + out + "' '" + ppm + "'");
        } else {
          ok = ReencodeJpegFileWithOptions(bmp.c_str(), out.c_str(), q, q, false, variants[v].options) == kReencodeDone;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double error = ok ? SquaredError(out, rgb) : -1;
        if (error < 0) {
          std::printf("  FAILED: %s at %d (%s)\n", file.c_str(), q, variants[v].name);
          continue;
        }
        Totals& t = totals[q][v];
        const long long bytes = FileSize(out);
        const double psnr = Psnr(error, rgb);
        std::printf("%s%d:%lld/%.2f", v == 0 ? "    q" : "  ", q, bytes, psnr);
        if (v + 1 == kVariants) std::printf("\n");
        t.bytes += static_cast<double>(bytes);
        t.psnrSum += psnr;
        t.seconds += seconds;
        ++t.files;
      }
    }
  }
  fs::remove_all(dir);

  std::printf("\n%zu files, %.1f megapixels, 4:2:0\n\n", files.size(), static_cast<double>(pixels) / 1e6);
  std::printf("%-18s", "quality");
  for (const int q : qualities) std::printf(" %16d", q);
  std::printf("\n");
  for (std::size_t v = 0; v < kVariants; ++v) {
    std::printf("%-18s", variants[v].name);
    for (const int q : qualities) {
      const Totals& t = totals[q][v];
      std::printf(" %9.0f %6.2fdB", t.bytes, t.files > 0 ? t.psnrSum / t.files : 0.0);
    }
    std::printf("\n");
  }
  std::printf("\nbytes against cjpeg (negative: smaller)\n");
  for (std::size_t v = 0; v < kCjpeg; ++v) {
    std::printf("%-18s", variants[v].name);
    for (const int q : qualities) {
      std::printf(" %15.2f%%", (totals[q][v].bytes / totals[q][kCjpeg].bytes - 1) * 100);
    }
    std::printf("\n");
  }
  std::printf("\nencoding time, seconds (ratio to cjpeg)\n");
  for (std::size_t v = 0; v < kVariants; ++v) {
    double seconds = 0, cjpegSeconds = 0;
    for (const int q : qualities) {
      seconds += totals[q][v].seconds;
      cjpegSeconds += totals[q][kCjpeg].seconds;
    }
    std::printf("%-18s %9.2f s  (%.2fx)\n", variants[v].name, seconds, seconds / cjpegSeconds);
  }
  std::printf("\nBjontegaard delta rate against cjpeg (bytes at equal PSNR, qualities %d-%d)\n", qualities.front(),
              qualities.back());
  std::vector<double> anchorBytes, anchorPsnr;
  for (const int q : qualities) {
    anchorBytes.push_back(totals[q][kCjpeg].bytes);
    anchorPsnr.push_back(totals[q][kCjpeg].psnrSum / std::max(1, totals[q][kCjpeg].files));
  }
  for (std::size_t v = 0; v < kCjpeg; ++v) {
    std::vector<double> bytes, psnr;
    for (const int q : qualities) {
      bytes.push_back(totals[q][v].bytes);
      psnr.push_back(totals[q][v].psnrSum / std::max(1, totals[q][v].files));
    }
    std::printf("%-18s %+.2f%%\n", variants[v].name, qualities.size() >= 4 ? BdRate(anchorBytes, anchorPsnr, bytes, psnr) : NAN);
  }
  return 0;
}
