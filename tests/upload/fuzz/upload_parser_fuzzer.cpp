// Fuzz target of the multipart parser. The input is a body; its first byte
// chooses where a second parse cuts it, and both parses must leave the same
// parts (the network may cut a body anywhere), unless one of them refused a
// header line too long for its window. Temporary files go to a private
// folder and are deleted after each input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32/utf.h"
#include "upload/upload_parser.h"

namespace {

const std::u16string& Folder() {
  static const std::u16string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-upload-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    static const std::string removeAtExit = pattern;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return std::u16string(pattern.begin(), pattern.end());
  }();
  return folder;
}

std::string ReadAll(const std::u16string& path) {
  std::ifstream in(velk::Utf16ToUtf8(path), std::ios::binary);  // as the parser names it
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Summary(UploadUtil::CUploadParser& parser) {
  std::string s = std::to_string(parser.error()) + (parser.done() ? "D" : "-");
  for (const auto& p : parser.parts()) {
    const std::string content = p->tempPath.empty() ? p->value : ReadAll(p->tempPath);
    // A closed file part's size is its file's (a split file may change
    // after it: a later "X-SplitFile:" line moves even a closed part).
    if (p->completed && !p->split && !p->tempPath.empty() && p->fileSize != static_cast<long long>(content.size())) {
      std::fprintf(stderr, "part size %lld, file %zu bytes\n", static_cast<long long>(p->fileSize), content.size());
      abort();
    }
    s += "|" + std::string(p->name.begin(), p->name.end()) + (p->isFile ? "F" : "T") + (p->completed ? "C" : "-") +
         std::to_string(p->imageType) + "," + std::to_string(p->imageWidth) + "," + std::to_string(p->imageHeight) +
         ":" + content;
  }
  parser.DeleteTempFiles();
  return s;
}

// Empties the folder: split files of earlier inputs would otherwise change
// what later ones append to.
void ClearFolder() {
  const std::u16string& folder = Folder();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::string(folder.begin(), folder.end()), ec))
    std::filesystem::remove(e.path(), ec);
}

std::string Parse(const std::uint8_t* data, std::size_t size, std::size_t cut) {
  ClearFolder();
  UploadUtil::CUploadParser parser(Folder());
  if (cut > 0 && cut < size) {
    parser.Feed(data, cut, false);
    parser.Feed(data + cut, size - cut, false);
  } else {
    parser.Feed(data, size, false);
  }
  parser.Feed(nullptr, 0, true);
  return Summary(parser);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t cut = data[0];
  ++data;
  --size;
  const std::string whole = Parse(data, size, 0);
  const std::string pieces = Parse(data, size, cut);
  // A header line too long for the window is refused, and whether it is
  // depends on where the pieces fall: such parses are not compared.
  auto refusedParse = [](const std::string& s) { return s.starts_with("13-") || s.starts_with("13D"); };
  const bool refused = refusedParse(whole) || refusedParse(pieces);
  if (!refused && whole != pieces) {
    std::fprintf(stderr, "cut at %zu changed the parse:\n%s\n%s\n", cut, whole.c_str(), pieces.c_str());
    abort();
  }
  return 0;
}
