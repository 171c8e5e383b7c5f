#include "library/library_folder.h"

#include "platform/win32/module_file.h"
#include "platform/win32/utf.h"

namespace UploadUtil {

std::u16string LibraryFolder() {
  std::string path = velk::ModuleFilePath(reinterpret_cast<const void*>(&LibraryFolder));
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  path.resize(slash == 0 ? 1 : slash);
  return velk::Utf8ToUtf16(path);
}

}  // namespace UploadUtil
