// The zip reader on damaged archives: the bytes become an archive file that
// is opened, checked against the limits, listed and extracted (with a
// password, so that encrypted entries are decrypted too) into a scratch
// folder. Nothing may crash, hang or write outside the scratch folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "auxiliary/zip/unzip_reader.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("velk-unzip-fuzz-" + std::to_string(getpid()));
    fs::create_directories(root);
    archive = root / "input.zip";
    out = root / "out";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, archive, out;
};

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  {
    std::ofstream file(scratch.archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::unique_ptr<ZipReader> reader;
  if (ZipReader::Open(Wide(scratch.archive.string()), "fuzz", &reader) == 0) {
    ZipReaderLimits limits;
    limits.maxTotalBytes = 8u << 20;
    if (reader->CheckLimits(limits) == 0) {
      reader->SetBaseDir(Wide(scratch.out.string()));
      ZipReaderItem count;
      reader->GetItem(-1, &count);
      for (LONG i = 0; i < count.index && i < 64; ++i) {
        ZipReaderItem item;
        if (reader->GetItem(i, &item) != 0) break;
        reader->Exists(item);
        if (reader->Extract(i, i % 2 == 0) != 0) break;  // replacing, and keeping what exists
      }
    }
  }
  std::error_code ec;
  fs::remove_all(scratch.out, ec);
  return 0;
}
