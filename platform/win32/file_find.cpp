#include "platform/win32/file_find.h"

#include <glob.h>
#include <sys/stat.h>

#include <string>

#include "platform/win32/utf.h"

namespace velk {

bool FirstMatchWriteTime(std::u16string_view pattern, std::uint64_t* fileTime) {
  const std::string path = Utf16ToUtf8(pattern);
  if (path.empty()) return false;
  glob_t found{};
  std::string first;
  if (glob(path.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i)
      if (first.empty() || first > found.gl_pathv[i]) first = found.gl_pathv[i];
  }
  globfree(&found);
  struct stat st {};
  if (first.empty() || ::stat(first.c_str(), &st) != 0) return false;
  // FILETIME counts from 1601; the Unix epoch is 11644473600 seconds later.
  constexpr std::uint64_t kEpochOffset = 11644473600ULL;
  *fileTime = (static_cast<std::uint64_t>(st.st_mtim.tv_sec) + kEpochOffset) * 10000000ULL +
              static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
  return true;
}

}  // namespace velk
