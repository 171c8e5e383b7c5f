// Fuzz target of the format detector's rule file: the input, after a UTF-8
// byte-order mark, is the rule file, and GuessFormat and ValidateFormat run it
// against a few fixed small files (a ZIP archive, a compound file and plain
// bytes), so that every rule type reads real containers.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/com/object.h"
#include "platform/com/ptr.h"
#include "tests/upload/container_fixtures.h"
#include "upload/format_detector.h"

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) abort();
  std::fclose(out);
}

const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-format-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    static const std::string removeAtExit = pattern;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    WriteFile(pattern + "/a.zip", upload_test::ZipBuilder().Add("word/document.xml", "<w/>").Finish());
    WriteFile(pattern + "/a.cfb", upload_test::CompoundFile::Make({u"WordDocument"}).bytes);
    WriteFile(pattern + "/a.bin", std::string("MZ\x90\0\x03\0\0\0\x04\0\0\0\xFF\xFF", 14) + std::string(100, '\x01'));
    return pattern;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& folder = Folder();
  WriteFile(folder + "/velkformat.config",
            "\xEF\xBB\xBF" + std::string(reinterpret_cast<const char*>(data), size));
  velk::ComPtr<velk::ComObject<CFormatDetector>> detector;
  if (FAILED(velk::NewObject(&detector))) abort();
  detector->SetConfigFolder(std::u16string(folder.begin(), folder.end()));
  for (const char* name : {"a.zip", "a.cfb", "a.bin"}) {
    const std::string path = folder + "/" + name;
    const velk::Bstr wide{std::u16string_view(std::u16string(path.begin(), path.end()))};
    velk::Variant info;
    detector->GuessFormat(wide.get(), info.Receive());
    VARIANT_BOOL valid = VARIANT_FALSE;
    const velk::Bstr format(u"DOC");
    detector->ValidateFormat(wide.get(), format.get(), &valid);
  }
  return 0;
}
