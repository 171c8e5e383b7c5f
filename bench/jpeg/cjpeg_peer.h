// What the JPEG benches share to run cjpeg and djpeg as the peer: a command run
// through the shell, a file's size, which cjpeg answered, how far a JPEG's
// pixels lie from the picture it was made from, and the goal lines against a
// mozjpeg cjpeg when one is given. Header-only, for the bench programs alone.
#pragma once

#include <jpeglib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace jpeg_bench {

// True when the shell ran `command` and it exited 0.
inline bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The size of the file at `path` in bytes, -1 when there is none.
inline long long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The first line of `<cjpeg> -version`: which encoder the figures compare
// against (Debian's cjpeg is libjpeg-turbo's; mozjpeg is not packaged).
inline std::string CjpegVersion(const std::string& cjpeg = "cjpeg") {
  std::string line;
  if (std::FILE* p = popen(("'" + cjpeg + "' -version 2>&1").c_str(), "r")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, p) != nullptr) line = buffer;
    pclose(p);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line.empty() ? "unknown" : line;
}

// The command line of a mozjpeg cjpeg at its defaults (progressive with its
// scan search, trellis quantisation, optimised Huffman codes) but with the
// Annex K tables and the 2x2 chroma subsampling that the re-encoder and
// Debian's cjpeg use, so that equal quality numbers mean equal quantisation
// steps on equal samples (mozjpeg's cjpeg would otherwise keep more chroma
// samples from quality 80 on: 2x1 below 90, none subsampled from 90).
inline std::string MozjpegCommand(const std::string& cjpeg, const std::string& quality, const std::string& out,
                                  const std::string& in) {
  return "'" + cjpeg + "' -quant-table 0 -quality " + quality + " -sample 2x2 -outfile '" + out + "' '" + in + "'";
}

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // 3 per pixel, rows top first
};

// A binary PPM of 8-bit samples (what djpeg writes).
inline bool ReadPpm(const std::string& path, Rgb* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  int maxValue = 0;
  const bool header = std::fscanf(f, "P6 %d %d %d", &out->width, &out->height, &maxValue) == 3 &&
                      maxValue == 255 && std::fgetc(f) != EOF && out->width > 0 && out->height > 0;
  if (header) out->pixels.resize(static_cast<std::size_t>(out->width) * out->height * 3);
  const bool ok = header && std::fread(out->pixels.data(), 1, out->pixels.size(), f) == out->pixels.size();
  std::fclose(f);
  return ok;
}

// Squared error of the JPEG at `path`, decoded to RGB, against the original;
// -1 when the file does not decode or its size differs.
inline double SquaredError(const std::string& path, const Rgb& original) {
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

// PSNR in dB of a squared error over every sample of `rgb`.
inline double Psnr(double squaredError, const Rgb& rgb) {
  const double mse = squaredError / (static_cast<double>(rgb.pixels.size()));
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The median of some figures (the mean of the middle two for an even count).
inline double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// "met" or "not met" for a ratio whose goal is at most `goal`.
inline const char* AtMost(double ratio, double goal) { return ratio <= goal ? "met" : "not met"; }

}  // namespace jpeg_bench
