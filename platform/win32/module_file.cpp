#include "platform/win32/module_file.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>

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

void* LoadModule(const std::string& library, std::string* why) {
  std::string path = library;
  struct stat st;
  char resolved[PATH_MAX];
  if (stat(library.c_str(), &st) == 0 && realpath(library.c_str(), resolved)) path = resolved;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module && why) {
    const char* reason = dlerror();
    *why = reason ? reason : "unknown error";
  }
  return module;
}

void* ModuleExport(void* module, const char* name) { return dlsym(module, name); }

}  // namespace velk
