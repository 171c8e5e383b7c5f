// zip_bench [--files N] [--mib N] [--folder PATH] [--archive ZIP] [--zip] [--pairs N] [--keep]
//
// Builds (unless --folder names one) a tree of mixed files: with --files N
// (the default, 15000) that many files of a few hundred bytes to 1 MiB
// (generated text, pieces of the system's JPEG wallpapers and shared
// libraries) in 8 x 3 x 8 folders; with --mib N, files of 20 KB to 2 MB up to
// N MiB in 24 folders. Then, in the same run:
//   zip -8 -r -q            makes the archive (and, with --zip, is measured
//                           beside ZipFile.AddFilesInFolder at level 8, once)
//   unzip -q (zip's archive) beside UnzipFile.Unzip (the same archive), in
//                           --pairs alternating pairs (default 3), each into
//                           a fresh folder, the page cache left warm
// and prints wall times, archive sizes and the ratios (goals: zipping at
// most 1.1x zip's time with sizes within 1 %, extracting at most 1.0x
// unzip's time, the median of the pairs; "not met" beside a goal missed).
// Zipping the default tree (15,000 files, 2.6 GiB) at level 8 takes zip
// minutes, and as long again for ZipFile: the zipping goal is measured
// only with --zip, so that the extraction goal is a run of a few minutes.
// The extracted tree is compared with the source. With --archive, only
// the extraction of that archive is measured (no tree, no zipping; the
// tree is compared with unzip's).
// Each step's line is printed as it ends.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "auxiliary/zip/unzip_file.h"
#include "auxiliary/zip/zip_file.h"
#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"

namespace fs = std::filesystem;

namespace {

double Seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Text that compresses like prose or logs: words from a small vocabulary,
// numbers and line breaks.
void WriteText(const fs::path& path, std::size_t bytes, std::mt19937& random) {
  static const char* const words[] = {"upload", "server", "request", "the",   "of",     "archive", "folder",
                                      "value",  "error",  "page",    "and",   "system", "window",  "file",
                                      "name",   "time",   "a",       "to",    "is",     "record",  "entry"};
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) {
    const int n = 5 + static_cast<int>(random() % 12);
    text += std::to_string(random() % 100000);
    for (int i = 0; i < n; ++i) {
      text += ' ';
      text += words[random() % std::size(words)];
    }
    text += ".\n";
  }
  text.resize(bytes);
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<fs::path> FilesBelow(const std::vector<std::string>& roots, const std::string& extension,
                                 std::uintmax_t minBytes) {
  std::vector<fs::path> files;
  for (const std::string& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == extension &&
          it->file_size(ec) >= minBytes) {
        files.push_back(it->path());
      }
    }
  }
  return files;
}

// A piece of a file (offset and length chosen by random) written to path.
void WritePiece(const fs::path& from, const fs::path& path, std::size_t bytes, std::mt19937& random) {
  std::ifstream in(from, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::size_t size = static_cast<std::size_t>(in.tellg());
  bytes = std::min(bytes, size);
  in.seekg(static_cast<std::streamoff>(size > bytes ? random() % (size - bytes) : 0));
  std::string data(bytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(bytes));
  std::ofstream(path, std::ios::binary).write(data.data(), in.gcount());
}

// count files, a third each of text, JPEG pieces and library pieces, most
// of them small (as a site's or a project's tree), in 8 x 3 x 8 folders.
void MakeTree(const fs::path& root, int count) {
  std::mt19937 random(54321);
  const auto jpegs = FilesBelow({"/usr/share/backgrounds", "/usr/share/wallpapers"}, ".jpg", 100000);
  const auto libraries = FilesBelow({"/usr/lib/x86_64-linux-gnu"}, ".so", 200000);
  for (int n = 0; n < count; ++n) {
    const fs::path folder = root / ("part" + std::to_string(n % 8)) / ("sub" + std::to_string(n % 3)) /
                            ("leaf" + std::to_string((n / 24) % 8));
    fs::create_directories(folder);
    // Sizes from 200 bytes to 1 MiB, most of them a few KiB.
    const double shape = std::uniform_real_distribution<double>(0, 1)(random);
    const std::size_t size = 200 + static_cast<std::size_t>(std::pow(shape, 4) * (1 << 20));
    const int kind = n % 3;
    if (kind == 0 || (kind == 1 && jpegs.empty()) || (kind == 2 && libraries.empty())) {
      WriteText(folder / ("text" + std::to_string(n) + ".txt"), size, random);
    } else {
      const auto& from = kind == 1 ? jpegs[random() % jpegs.size()] : libraries[random() % libraries.size()];
      WritePiece(from, folder / (std::to_string(n) + "-" + from.filename().string()), size, random);
    }
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const char* Verdict(bool met) { return met ? "" : "  not met"; }

// A third each of text, JPEGs and shared libraries, in 8 subfolders.
void MakeFolder(const fs::path& root, std::uintmax_t bytes) {
  std::mt19937 random(12345);
  const auto jpegs = FilesBelow({"/usr/share/backgrounds", "/usr/share/wallpapers"}, ".jpg", 100000);
  const auto libraries = FilesBelow({"/usr/lib/x86_64-linux-gnu"}, ".so", 200000);
  std::uintmax_t made = 0;
  for (int n = 0; made < bytes; ++n) {
    const fs::path folder = root / ("part" + std::to_string(n % 8)) / ("sub" + std::to_string(n % 3));
    fs::create_directories(folder);
    const int kind = n % 3;
    if (kind == 0 || (kind == 1 && jpegs.empty()) || (kind == 2 && libraries.empty())) {
      const std::size_t size = 20000 + random() % 2000000;
      WriteText(folder / ("text" + std::to_string(n) + ".txt"), size, random);
      made += size;
    } else {
      const auto& from = kind == 1 ? jpegs[random() % jpegs.size()] : libraries[random() % libraries.size()];
      const fs::path to = folder / (std::to_string(n) + "-" + from.filename().string());
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      made += fs::file_size(to);
    }
  }
}

std::uintmax_t TreeBytes(const fs::path& root, std::size_t* files = nullptr) {
  std::uintmax_t total = 0;
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      total += e.file_size();
      ++count;
    }
  }
  if (files != nullptr) *files = count;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::uintmax_t mib = 0;
  int files = 15000;
  int pairs = 3;
  std::string folder;
  std::string archive;
  bool keep = false;
  bool measureZip = false;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a pipe or file
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) mib = std::stoull(argv[++i]);
    else if (arg == "--files" && i + 1 < argc) files = std::stoi(argv[++i]);
    else if (arg == "--pairs" && i + 1 < argc) pairs = std::max(1, std::stoi(argv[++i]));
    else if (arg == "--folder" && i + 1 < argc) folder = argv[++i];
    else if (arg == "--archive" && i + 1 < argc) archive = argv[++i];
    else if (arg == "--zip") measureZip = true;
    else if (arg == "--keep") keep = true;
    else {
      std::fprintf(stderr,
                   "usage: zip_bench [--files N] [--mib N] [--folder PATH] [--archive ZIP] [--zip] [--pairs N] "
                   "[--keep]\n");
      return 2;
    }
  }
  const fs::path work = fs::temp_directory_path() / ("velk-zip-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  // The extraction limits are settings: read them from an empty registry of
  // our own, so that the defaults apply whatever this machine set (a site's
  // lower limits would refuse the bench's tree).
  fs::create_directories(work / "registry");
  setenv("VELK_REGISTRY_DIR", (work / "registry").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work / "registry").c_str(), 1);
  fs::path source = folder;
  fs::path peerZip = work / "peer.zip";
  const fs::path ourZip = work / "ours.zip";
  double zipTime = 0, ourZipTime = 0;
  auto start = std::chrono::steady_clock::now();
  if (!archive.empty()) {
    peerZip = archive;
    std::printf("archive %s: %.1f MiB\n", archive.c_str(), fs::file_size(peerZip) / 1048576.0);
  } else {
    if (folder.empty()) {
      source = work / "source";
      if (mib > 0) MakeFolder(source, mib << 20);
      else MakeTree(source, files);
      std::size_t count = 0;
      const double made = TreeBytes(source, &count) / 1048576.0;
      std::printf("made %s: %zu files, %.1f MiB in %.1f s\n", source.c_str(), count, made, Seconds(start));
    } else {
      std::size_t count = 0;
      const double size = TreeBytes(source, &count) / 1048576.0;
      std::printf("folder %s: %zu files, %.1f MiB\n", source.c_str(), count, size);
    }

    // zip -8 -r from inside the folder, so that both archives hold the same relative names.
    start = std::chrono::steady_clock::now();
    if (Run("cd '" + source.string() + "' && zip -8 -r -q '" + peerZip.string() + "' .") != 0) return 1;
    zipTime = Seconds(start);
    std::printf("zip -8 -r: %.2f s\n", zipTime);
  }
  if (archive.empty() && measureZip) {
    velk::ComPtr<IDispatch> zipObject;
    velk::ComObject<CZipFile>::Create(nullptr, IID_IDispatch, zipObject.ReceiveVoid());
    velk::DispatchDriver zip(zipObject);
    start = std::chrono::steady_clock::now();
    zip.Call(u"Create", {velk::Variant(Wide(ourZip.string())), velk::Variant(u"")});
    const auto added = zip.Call(u"AddFilesInFolder",
                                {velk::Variant(Wide(source.string())), velk::Variant(u"*.*"), velk::Variant(true)});
    zip.Call(u"Close");
    ourZipTime = Seconds(start);
    if (added.value.type() != VT_I4 || added.value->lVal != 0) {
      std::fprintf(stderr, "AddFilesInFolder failed\n");
      return 1;
    }
    std::printf("ZipFile.AddFilesInFolder: %.2f s\n", ourZipTime);
  }

  // Extraction, alternating: unzip, then UnzipFile, each into a new folder.
  std::vector<double> unzipTimes, ourTimes, ratios;
  bool same = true;
  for (int pair = 0; pair < pairs; ++pair) {
    const fs::path byUnzip = work / ("by-unzip" + std::to_string(pair));
    start = std::chrono::steady_clock::now();
    if (Run("unzip -q -o '" + peerZip.string() + "' -d '" + byUnzip.string() + "'") != 0) return 1;
    const double unzipTime = Seconds(start);

    velk::ComPtr<IDispatch> unzipObject;
    velk::ComObject<CUnzipFile>::Create(nullptr, IID_IDispatch, unzipObject.ReceiveVoid());
    velk::DispatchDriver unzip(unzipObject);
    const fs::path byUs = work / ("by-us" + std::to_string(pair));
    start = std::chrono::steady_clock::now();
    const auto extracted = unzip.Call(u"Unzip", {velk::Variant(Wide(peerZip.string())), velk::Variant(u""),
                                                 velk::Variant(Wide(byUs.string()))});
    const double ourUnzipTime = Seconds(start);
    if (extracted.value.type() != VT_I4 || extracted.value->lVal != 0) {
      std::fprintf(stderr, "Unzip failed: %d\n", extracted.value.type() == VT_I4 ? extracted.value->lVal : -1);
      return 1;
    }
    if (pair == 0) {
      // Against the source where there is one (one pass over the tree), else against unzip's files.
      const fs::path& reference = archive.empty() ? source : byUnzip;
      same = Run("diff -r -q '" + reference.string() + "' '" + byUs.string() + "' >/dev/null") == 0;
    }
    fs::remove_all(byUnzip);
    fs::remove_all(byUs);
    unzipTimes.push_back(unzipTime);
    ourTimes.push_back(ourUnzipTime);
    ratios.push_back(ourUnzipTime / unzipTime);
    std::printf("pair %d: unzip %.2f s, UnzipFile %.2f s, %.3fx\n", pair + 1, unzipTime, ourUnzipTime,
                ourUnzipTime / unzipTime);
  }

  const double unzipRatio = Median(ratios);
  if (archive.empty() && measureZip) {
    const double peerSize = static_cast<double>(fs::file_size(peerZip));
    const double ourSize = static_cast<double>(fs::file_size(ourZip));
    const double zipRatio = ourZipTime / zipTime;
    const double sizeChange = (ourSize / peerSize - 1) * 100;
    std::printf("zip -8 -r : %7.2f s  %12.0f bytes\n", zipTime, peerSize);
    std::printf(
        "ZipFile   : %7.2f s  %12.0f bytes   time %.3fx (goal <= 1.1x)%s  size %+.2f %% (goal within 1 %%)%s\n",
        ourZipTime, ourSize, zipRatio, Verdict(zipRatio <= 1.1), sizeChange, Verdict(std::abs(sizeChange) <= 1.0));
  }
  if (archive.empty() && !measureZip) std::printf("ZipFile   : not measured (--zip measures it)\n");
  std::printf("unzip     : %7.2f s (median of %d)\n", Median(unzipTimes), pairs);
  // The ratio is UnzipFile's time over unzip's: below 1 is faster than unzip.
  std::printf("UnzipFile : %7.2f s (median of %d)   time %.3fx unzip's, median of the pairs (goal <= 1.0x: %s)  "
              "files %s\n",
              Median(ourTimes), pairs, unzipRatio, unzipRatio <= 1.0 ? "met" : "not met",
              same ? "identical" : "DIFFER");
  if (!keep) fs::remove_all(work);
  else std::printf("kept %s\n", work.c_str());
  return same ? 0 : 1;
}
