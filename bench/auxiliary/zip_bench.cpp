// zip_bench [--mib N] [--folder PATH] [--keep]
//
// Builds (unless --folder names one) a folder of N MiB (default 1024) of
// mixed files: generated text, copies of the system's JPEG wallpapers and
// copies of shared libraries, in a few subfolders. Then, in the same run:
//   zip -8 -r -q            beside  ZipFile.AddFilesInFolder (level 8)
//   unzip -q (zip's archive) beside UnzipFile.Unzip (the same archive)
// and prints wall times, archive sizes and the ratios (goals: zipping at
// most 1.1x zip's time with sizes within 1 %, extracting at most 1.1x
// unzip's time). The extracted trees are compared with the source.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "auxiliary/unzip_file.h"
#include "auxiliary/zip_file.h"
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

std::uintmax_t TreeBytes(const fs::path& root) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::uintmax_t mib = 1024;
  std::string folder;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) mib = std::stoull(argv[++i]);
    else if (arg == "--folder" && i + 1 < argc) folder = argv[++i];
    else if (arg == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: zip_bench [--mib N] [--folder PATH] [--keep]\n");
      return 2;
    }
  }
  const fs::path work = fs::temp_directory_path() / ("velk-zip-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  fs::path source = folder;
  if (folder.empty()) {
    source = work / "source";
    const auto start = std::chrono::steady_clock::now();
    MakeFolder(source, mib << 20);
    std::printf("made %s: %.1f MiB in %.1f s\n", source.c_str(), TreeBytes(source) / 1048576.0, Seconds(start));
  } else {
    std::printf("folder %s: %.1f MiB\n", source.c_str(), TreeBytes(source) / 1048576.0);
  }
  const fs::path peerZip = work / "peer.zip";
  const fs::path ourZip = work / "ours.zip";

  // zip -8 -r from inside the folder, so that both archives hold the same relative names.
  auto start = std::chrono::steady_clock::now();
  if (Run("cd '" + source.string() + "' && zip -8 -r -q '" + peerZip.string() + "' .") != 0) return 1;
  const double zipTime = Seconds(start);

  velk::ComPtr<IDispatch> zipObject;
  velk::ComObject<CZipFile>::Create(nullptr, IID_IDispatch, zipObject.ReceiveVoid());
  velk::DispatchDriver zip(zipObject);
  start = std::chrono::steady_clock::now();
  zip.Call(u"Create", {velk::Variant(Wide(ourZip.string())), velk::Variant(u"")});
  const auto added = zip.Call(u"AddFilesInFolder",
                              {velk::Variant(Wide(source.string())), velk::Variant(u"*.*"), velk::Variant(true)});
  zip.Call(u"Close");
  const double ourZipTime = Seconds(start);
  if (added.value.type() != VT_I4 || added.value->lVal != 0) {
    std::fprintf(stderr, "AddFilesInFolder failed\n");
    return 1;
  }

  const fs::path byUnzip = work / "by-unzip";
  start = std::chrono::steady_clock::now();
  if (Run("unzip -q -o '" + peerZip.string() + "' -d '" + byUnzip.string() + "'") != 0) return 1;
  const double unzipTime = Seconds(start);

  velk::ComPtr<IDispatch> unzipObject;
  velk::ComObject<CUnzipFile>::Create(nullptr, IID_IDispatch, unzipObject.ReceiveVoid());
  velk::DispatchDriver unzip(unzipObject);
  const fs::path byUs = work / "by-us";
  start = std::chrono::steady_clock::now();
  const auto extracted = unzip.Call(u"Unzip", {velk::Variant(Wide(peerZip.string())), velk::Variant(u""),
                                               velk::Variant(Wide(byUs.string()))});
  const double ourUnzipTime = Seconds(start);
  if (extracted.value.type() != VT_I4 || extracted.value->lVal != 0) {
    std::fprintf(stderr, "Unzip failed: %d\n", extracted.value.type() == VT_I4 ? extracted.value->lVal : -1);
    return 1;
  }
  const bool same = Run("diff -r -q '" + byUnzip.string() + "' '" + byUs.string() + "' >/dev/null") == 0 &&
                    Run("diff -r -q '" + source.string() + "' '" + byUs.string() + "' >/dev/null") == 0;

  const double peerSize = static_cast<double>(fs::file_size(peerZip));
  const double ourSize = static_cast<double>(fs::file_size(ourZip));
  std::printf("zip -8 -r : %7.2f s  %12.0f bytes\n", zipTime, peerSize);
  std::printf("ZipFile   : %7.2f s  %12.0f bytes   time %.3fx (goal <= 1.1x)  size %+.2f %% (goal within 1 %%)\n",
              ourZipTime, ourSize, ourZipTime / zipTime, (ourSize / peerSize - 1) * 100);
  std::printf("unzip     : %7.2f s\n", unzipTime);
  std::printf("UnzipFile : %7.2f s                       time %.3fx (goal <= 1.1x)  files %s\n", ourUnzipTime,
              ourUnzipTime / unzipTime, same ? "identical" : "DIFFER");
  if (!keep) fs::remove_all(work);
  else std::printf("kept %s\n", work.c_str());
  return same ? 0 : 1;
}
