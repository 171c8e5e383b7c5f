// Prints, for a folder of photographs (by default the ones the mate-backgrounds
// package installs), the total output size and time of the re-encoder as
// ConvertJpegForWeb2 runs it, beside cjpeg -progressive -optimize at the same
// qualities. cjpeg reads the pictures as PPM made beforehand with djpeg; its
// time is the encode alone, the re-encoder's time includes decoding the JPEG.
//
//   pixtrim_bench [FOLDER] [QUALITY...]     (no QUALITY: each file's own estimate)
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/jpeg/cjpeg_peer.h"
#include "jpeg/quality_estimator.h"
#include "jpeg/reencoder.h"

namespace {

using jpeg_bench::CjpegVersion;
using jpeg_bench::FileSize;
using jpeg_bench::Run;

using Clock = std::chrono::steady_clock;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct Totals {
  long long sourceBytes = 0;
  long long ourBytes = 0;
  long long cjpegBytes = 0;
  double ourSeconds = 0;
  double cjpegSeconds = 0;
  int files = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/usr/share/backgrounds/mate/nature";
  std::vector<int> qualities;
  for (int i = 2; i < argc; ++i) qualities.push_back(std::atoi(argv[i]));
  if (qualities.empty()) qualities.push_back(-1);  // each file's own estimate

  std::vector<std::string> sources;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg" || ext == ".JPG")) {
      sources.push_back(entry.path().string());
    }
  }
  std::sort(sources.begin(), sources.end());
  if (sources.empty()) {
    std::fprintf(stderr, "no JPEG files in %s (install mate-backgrounds)\n", folder.c_str());
    return 1;
  }

  char work[] = "/tmp/pixtrim-bench-XXXXXX";
  if (mkdtemp(work) == nullptr) return 1;
  const std::string dir = work;

  std::printf("peer: cjpeg of %s (Debian's; the ratios are against libjpeg-turbo's encoder, not mozjpeg's)\n",
              CjpegVersion().c_str());
  std::printf("%-22s %7s %10s %10s %10s %9s %9s\n", "file", "quality", "source", "reencoder", "cjpeg", "ours s",
              "cjpeg s");
  for (const int quality : qualities) {
    Totals totals;
    for (const std::string& source : sources) {
      int ql = quality;
      int qc = quality;
      if (quality < 0 && EstimateJpegQuality(source.c_str(), &ql, &qc) != kQualityDone) continue;
      if (qc == 0) qc = ql;
      const std::string name = std::filesystem::path(source).filename().string();
      const std::string ppm = dir + "/in.ppm";
      const std::string ours = dir + "/ours.jpg";
      const std::string theirs = dir + "/cjpeg.jpg";
      if (!Run("djpeg -outfile " + Quote(ppm) + " " + Quote(source))) continue;

      auto start = Clock::now();
      const int result = ReencodeJpegFile(source.c_str(), ours.c_str(), ql, qc, false);
      const double ourSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      start = Clock::now();
      const bool cjpegOk = Run("cjpeg -progressive -optimize -quality " + std::to_string(ql) + "," +
                               std::to_string(qc) + " -outfile " + Quote(theirs) + " " + Quote(ppm));
      const double cjpegSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (result != kReencodeDone || !cjpegOk) {
        std::printf("%-22s failed (re-encoder %d)\n", name.c_str(), result);
        continue;
      }
      const long long sourceBytes = FileSize(source);
      const long long ourBytes = FileSize(ours);
      const long long cjpegBytes = FileSize(theirs);
      std::printf("%-22s %3d,%-3d %10lld %10lld %10lld %9.3f %9.3f\n", name.c_str(), ql, qc, sourceBytes, ourBytes,
                  cjpegBytes, ourSeconds, cjpegSeconds);
      totals.sourceBytes += sourceBytes;
      totals.ourBytes += ourBytes;
      totals.cjpegBytes += cjpegBytes;
      totals.ourSeconds += ourSeconds;
      totals.cjpegSeconds += cjpegSeconds;
      ++totals.files;
    }
    std::printf("%-22s %7s %10lld %10lld %10lld %9.3f %9.3f\n",
                quality < 0 ? "TOTAL (own quality)" : ("TOTAL (q " + std::to_string(quality) + ")").c_str(), "",
                totals.sourceBytes, totals.ourBytes, totals.cjpegBytes, totals.ourSeconds, totals.cjpegSeconds);
    if (totals.cjpegBytes > 0) {
      std::printf("re-encoder / cjpeg bytes: %.4f over %d files\n\n",
                  static_cast<double>(totals.ourBytes) / static_cast<double>(totals.cjpegBytes), totals.files);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
