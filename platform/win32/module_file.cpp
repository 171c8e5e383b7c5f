#include "platform/win32/module_file.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

namespace velk {

std::string ModuleFilePath(const void* inside) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(inside, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return {};
  // The main program has no name of its own in the loader's list.
  const char* file = map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name
                                                                                        : "/proc/self/exe";
  char resolved[PATH_MAX];
  if (realpath(file, resolved) == nullptr) return {};
  return resolved;
}

}  // namespace velk
