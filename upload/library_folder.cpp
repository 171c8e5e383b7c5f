#include "upload/library_folder.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

#include "platform/win32/utf.h"

namespace UploadUtil {

std::u16string LibraryFolder() {
  Dl_info info{};
  link_map* map = nullptr;
  const void* inside = reinterpret_cast<const void*>(&LibraryFolder);
  if (dladdr1(inside, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return {};
  // The main program has no name of its own in the loader's list.
  const char* file = map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name
                                                                                        : "/proc/self/exe";
  char resolved[PATH_MAX];
  if (realpath(file, resolved) == nullptr) return {};
  std::string path(resolved);
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  path.resize(slash == 0 ? 1 : slash);
  return velk::Utf8ToUtf16(path);
}

}  // namespace UploadUtil
