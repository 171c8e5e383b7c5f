#include "platform/win32/file_system.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velk {
namespace {

// The account's database entry through the re-entrant call; false when unknown.
bool AccountOf(unsigned uid, std::string* name, std::string* home) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  if (name != nullptr && found->pw_name != nullptr) *name = found->pw_name;
  if (home != nullptr && found->pw_dir != nullptr) *home = found->pw_dir;
  return true;
}

}  // namespace

bool GetFileInfo(const std::string& path, FileInfo* info, bool followLinks) {
  struct stat st {};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  info->folder = S_ISDIR(st.st_mode);
  info->regular = S_ISREG(st.st_mode);
  info->link = S_ISLNK(st.st_mode);
  info->owner = st.st_uid;
  info->mode = st.st_mode & 07777;
  info->size = static_cast<long long>(st.st_size);
  info->writeTimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

UniqueFd CreateNewFile(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int MakeFolder(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

unsigned EffectiveUserId() { return ::geteuid(); }
unsigned RealUserId() { return ::getuid(); }

std::string UserName(unsigned uid) {
  std::string name;
  AccountOf(uid, &name, nullptr);
  return name;
}

std::string UserHomeFolder(unsigned uid) {
  std::string home;
  AccountOf(uid, nullptr, &home);
  return home;
}

}  // namespace velk
