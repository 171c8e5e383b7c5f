// Fuzz target of the two container readers of the format detector: the input
// is written to a file, which the compound-file reader searches (for a name
// taken from the input's first bytes and for the empty pattern) and the ZIP
// lister walks twice (the walk and the count must agree).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "upload/compound_file_reader.h"
#include "upload/decomp_zip_file.h"

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-container-fuzz-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) abort();
    close(fd);
    static const std::string removeAtExit = pattern;
    atexit([] { std::remove(removeAtExit.c_str()); });
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = FilePath();
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) abort();
  std::fclose(out);
  const std::u16string wide(path.begin(), path.end());

  std::u16string pattern;
  for (std::size_t i = 0; i + 1 < size && i < 8; i += 2) pattern.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  CCompoundFileReader reader;
  reader.FindStream(wide, pattern);
  reader.FindStream(wide, u"");

  FileFormat::CDecompZipFile zip;
  if (zip.Open(wide) != 0) abort();
  long long listed = 0;
  FileFormat::DecompEntry entry;
  for (bool more = zip.GetFirst(&entry); more; more = zip.GetNext(&entry)) ++listed;
  if (zip.GetCount() != listed) abort();
  return 0;
}
