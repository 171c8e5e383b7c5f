#include "platform/win32/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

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

void Fill(const struct stat& st, FileInfo* info) {
  info->folder = S_ISDIR(st.st_mode);
  info->regular = S_ISREG(st.st_mode);
  info->link = S_ISLNK(st.st_mode);
  info->owner = st.st_uid;
  info->mode = st.st_mode & 07777;
  info->size = static_cast<long long>(st.st_size);
  info->writeTimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

int OpenFlags(unsigned how) {
  int flags = O_CLOEXEC;
  flags |= (how & kOpenWrite) ? O_WRONLY : O_RDONLY;
  if (how & kOpenCreate) flags |= O_CREAT;
  if (how & kOpenExclusive) flags |= O_EXCL;
  if (how & kOpenTruncate) flags |= O_TRUNC;
  if (how & kOpenAppend) flags |= O_APPEND;
  if (how & kOpenWriteThrough) flags |= O_DSYNC;
  if (how & kOpenNoFollow) flags |= O_NOFOLLOW;
  if (how & kOpenNonBlocking) flags |= O_NONBLOCK;
  if (how & kOpenFolder) flags |= O_DIRECTORY;
  if (how & kOpenNoTerminal) flags |= O_NOCTTY;
  return flags;
}

}  // namespace

bool GetFileInfo(const std::string& path, FileInfo* info, bool followLinks) {
  struct stat st {};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  Fill(st, info);
  return true;
}

bool GetFileInfo(int fd, FileInfo* info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  Fill(st, info);
  return true;
}

bool GetFileInfoAt(int folderFd, const std::string& name, FileInfo* info) {
  struct stat st {};
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  Fill(st, info);
  return true;
}

UniqueFd OpenFile(const std::string& path, unsigned how, unsigned mode) {
  return UniqueFd(::open(path.c_str(), OpenFlags(how), static_cast<mode_t>(mode)));
}

UniqueFd OpenFileAt(int folderFd, const std::string& name, unsigned how, unsigned mode) {
  return UniqueFd(::openat(folderFd, name.c_str(), OpenFlags(how), static_cast<mode_t>(mode)));
}

long ReadSome(int fd, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long ReadSomeAt(int fd, void* data, std::size_t size, long long offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool ReadExactly(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const long n = ReadSome(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long long SeekFile(int fd, long long offset, bool fromEnd) {
  return static_cast<long long>(::lseek(fd, static_cast<off_t>(offset), fromEnd ? SEEK_END : SEEK_SET));
}

long long SeekFileBy(int fd, long long delta) {
  return static_cast<long long>(::lseek(fd, static_cast<off_t>(delta), SEEK_CUR));
}

bool TruncateFile(int fd, long long size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool WriteAll2(int fd, const void* first, std::size_t firstSize, const void* second, std::size_t secondSize) {
  iovec parts[2] = {{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}};
  iovec* at = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(fd, at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    std::size_t done = static_cast<std::size_t>(n);
    while (count > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return true;
}

bool TryLockFile(int fd, bool shared) { return ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0; }

bool LockFile(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

UniqueFd CreateTempFile(std::string* pattern) { return UniqueFd(::mkostemp(pattern->data(), O_CLOEXEC)); }

bool SyncFile(int fd) { return ::fsync(fd) == 0; }

void SyncFolder(const std::string& folder) {
  const UniqueFd fd = OpenFile(folder.empty() ? std::string(".") : folder, kOpenRead | kOpenFolder);
  if (fd) ::fsync(fd.get());
}

std::vector<std::string> FolderEntries(int folderFd) {
  std::vector<std::string> names;
  UniqueFd copy(::dup(folderFd));
  if (!copy) return names;
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return names;
  (void)copy.Release();  // the folder stream owns it now
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  const UniqueFd fd = OpenFile(folder, kOpenRead | kOpenFolder);
  return fd ? FolderEntries(fd.get()) : std::vector<std::string>();
}

int RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RenameFileNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int MakeHardLink(const std::string& existing, const std::string& link) {
  return ::link(existing.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int RemoveFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int MakeSymbolicLink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int DeleteAt(int folderFd, const std::string& name, bool folder) {
  return ::unlinkat(folderFd, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

UniqueFd CreateNewFile(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;  // a write that takes nothing would never end
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int MakeFolder(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

bool MayExecute(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }
bool MayWrite(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

std::string ResolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result = resolved;
  std::free(resolved);
  return result;
}

int SetFileMode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno; }

int ProcessId() { return static_cast<int>(::getpid()); }

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> texts;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) texts.emplace_back(*e);
  return texts;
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
