#include "service/file_remover.h"
#include "platform/win32/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace Util {
namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool MatchFrom(const char* p, const char* s) {
  // Iterative wildcard match with one back-tracking point for the last "*".
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*s != 0) {
    if (*p == '*') {
      star = p++;
      resume = s;
    } else if (*p == '?' || (*p != 0 && Fold(*p) == Fold(*s))) {
      ++p;
      ++s;
    } else if (star != nullptr) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}

struct Walk {
  std::string pattern;
  bool checkAge;
  long long limit;
  std::time_t now;
};

}  // namespace

// The entry names of an open folder (read whole first: entries are deleted
// while we go).
std::vector<std::string> ListNames(int dirFd) {
  std::vector<std::string> names;
  velk::UniqueFd copy(dup(dirFd));
  if (!copy) return names;
  DIR* dir = fdopendir(copy.get());
  if (dir == nullptr) return names;
  (void)copy.Release();  // the folder stream owns it now
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

namespace {

bool RemoveIn(int dirFd, const Walk& walk) {
  bool ok = true;
  for (const std::string& name : ListNames(dirFd)) {
    if (!CFileRemover::Matches(walk.pattern, name)) continue;
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (walk.checkAge && static_cast<long long>(walk.now - st.st_mtime) <= walk.limit) continue;
    if (S_ISDIR(st.st_mode)) {
      if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) continue;  // other failures are let be
      const velk::UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) RemoveIn(sub.get(), walk);
      if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (unlinkat(dirFd, name.c_str(), 0) != 0) {
      ok = false;
    }
  }
  return ok;
}

bool RemoveTree(const std::string& folder, const Walk& walk) {
  const velk::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return true;  // nothing to search
  return RemoveIn(fd.get(), walk);
}

}  // namespace

bool CFileRemover::Matches(const std::string& pattern, const std::string& name) {
  if (pattern == "*.*" || pattern == "*") return true;
  return MatchFrom(pattern.c_str(), name.c_str());
}

bool CFileRemover::RemoveOlder(const std::string& folder, const std::string& pattern, int days) {
  return RemoveOlderAt(folder, pattern, days, std::time(nullptr));
}

bool CFileRemover::RemoveOlderAt(const std::string& folder, const std::string& pattern, int days, std::time_t now) {
  return RemoveTree(folder, Walk{pattern, true, static_cast<long long>(days) * 86400LL, now});
}

bool CFileRemover::RemoveAll(const std::string& folder, const std::string& pattern) {
  return RemoveTree(folder, Walk{pattern, false, 0, 0});
}

}  // namespace Util

void DeleteFolderFiles(const std::string& folder) {
  const velk::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int fd = dir.get();
  if (fd < 0) return;
  for (const std::string& name : Util::ListNames(fd)) {
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      unlinkat(fd, name.c_str(), 0);
    }
  }
}
