#include "upload/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

namespace UploadUtil {
namespace {

constexpr std::size_t kCopyPiece = 1 << 20;

std::string ToSystem(std::u16string_view path) { return velk::Utf16ToUtf8(path); }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes a folder so that a rename in it is on disk (write-through).
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Copies the bytes of from into the open descriptor out and flushes them.
// 0 or the Win32 error.
DWORD CopyInto(const std::string& from, int out) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Win32FromErrno(errno);
  std::vector<char> buffer(kCopyPiece);
  DWORD result = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Win32FromErrno(errno);
      break;
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = Win32FromErrno(errno);
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (result != 0) break;
  }
  ::close(in);
  if (result == 0 && ::fsync(out) != 0) result = Win32FromErrno(errno);
  return result;
}

}  // namespace

CFile& CFile::operator=(CFile&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DWORD CFile::Open(std::u16string_view path, Mode mode) {
  Close();
  const std::string name = ToSystem(path);
  int flags = O_CLOEXEC | O_NOFOLLOW;
  flags |= mode == Mode::kOpenExisting ? O_RDONLY : (O_WRONLY | O_CREAT);
  if (mode == Mode::kCreateNew) flags |= O_EXCL;
  const int fd = ::open(name.c_str(), flags, 0666);
  if (fd < 0) {
    // Creating, only a missing folder gives ENOENT: Windows says "path".
    if (errno == ENOENT && mode != Mode::kOpenExisting) return ERROR_PATH_NOT_FOUND;
    if (errno == EEXIST && mode == Mode::kCreateNew) return ERROR_FILE_EXISTS;
    return Win32FromErrno(errno);
  }
  // No sharing: a second open of the library meets the lock. The content is
  // touched only once the lock is held.
  if (const DWORD e = KeepRegularFileLocked(fd, LOCK_EX); e != 0) return e;
  // Only a file that has bytes is cut: on ext4 a truncation of an empty new
  // file slows every later write to it to a third.
  struct stat st {};
  if (mode == Mode::kCreateAlways && ::fstat(fd, &st) == 0 && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    const DWORD e = Win32FromErrno(errno);
    ::close(fd);
    return e;
  }
  if (mode == Mode::kOpenAlways && ::lseek(fd, 0, SEEK_END) < 0) {
    const DWORD e = Win32FromErrno(errno);
    ::close(fd);
    return e;
  }
  fd_ = fd;
  return 0;
}

void CFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

DWORD CFile::Write(const void* data, std::size_t size) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32FromErrno(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

DWORD CFile::Write2(const void* first, std::size_t firstSize, const void* second, std::size_t secondSize) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  iovec parts[2] = {{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}};
  iovec* at = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(fd_, at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32FromErrno(errno);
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
  return 0;
}

long long CFile::Read(void* data, std::size_t size) {
  if (fd_ < 0) return -1;
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool CFile::Seek(long long delta) { return fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(delta), SEEK_CUR) >= 0; }

bool CFile::SetEndOfFile() {
  if (fd_ < 0) return false;
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  return pos >= 0 && ::ftruncate(fd_, pos) == 0;
}

long long CFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

DWORD CFile::Sync() {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  return ::fsync(fd_) == 0 ? 0 : Win32FromErrno(errno);
}

DWORD KeepRegularFileLocked(int fd, int lockOperation) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  if (::flock(fd, lockOperation | LOCK_NB) != 0) {
    ::close(fd);
    return ERROR_SHARING_VIOLATION;
  }
  return 0;
}

DWORD DeleteFileByPath(std::u16string_view path) {
  const std::string name = ToSystem(path);
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  return ::unlink(name.c_str()) == 0 ? 0 : Win32FromErrno(errno);
}

bool PathExists(std::u16string_view path) {
  struct stat st {};
  return ::lstat(ToSystem(path).c_str(), &st) == 0;
}

DWORD MoveFileNoReplace(std::u16string_view from, std::u16string_view to) {
  const std::string src = ToSystem(from);
  const std::string dst = ToSystem(to);
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
    SyncFolder(FolderOf(dst));
    return 0;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link is just as atomic
    // about a taken name.
    if (::link(src.c_str(), dst.c_str()) == 0) {
      ::unlink(src.c_str());
      SyncFolder(FolderOf(dst));
      return 0;
    }
    err = errno;
  }
  if (err != EXDEV) return Win32FromErrnoOnMove(err);
  // Another file system: the target is created exclusively, so a taken name
  // still gives 183, and the source goes only after the copy is on disk.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) return Win32FromErrnoOnMove(errno);
  DWORD result = CopyInto(src, out);
  if (::close(out) != 0 && result == 0) result = Win32FromErrno(errno);
  if (result != 0) {
    ::unlink(dst.c_str());
    return result;
  }
  SyncFolder(FolderOf(dst));
  ::unlink(src.c_str());
  return 0;
}

DWORD MoveFileReplace(std::u16string_view from, std::u16string_view to) {
  const std::string src = ToSystem(from);
  const std::string dst = ToSystem(to);
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (::rename(src.c_str(), dst.c_str()) == 0) {
    SyncFolder(FolderOf(dst));
    return 0;
  }
  if (errno != EXDEV) return Win32FromErrno(errno);
  // Another file system: copy beside the target, flush, then replace it in one
  // rename, so the target is never seen half written.
  std::string temp = FolderOf(dst) + "/.velk-move-XXXXXX";
  const int out = ::mkstemp(temp.data());
  if (out < 0) return Win32FromErrno(errno);
  ::fchmod(out, 0644);
  DWORD result = CopyInto(src, out);
  if (::close(out) != 0 && result == 0) result = Win32FromErrno(errno);
  if (result == 0 && ::rename(temp.c_str(), dst.c_str()) != 0) result = Win32FromErrno(errno);
  if (result != 0) {
    ::unlink(temp.c_str());
    return result;
  }
  SyncFolder(FolderOf(dst));
  ::unlink(src.c_str());
  return 0;
}

}  // namespace UploadUtil
