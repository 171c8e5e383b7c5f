#include "platform/win32/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

namespace velk {

namespace {

constexpr int kNameTries = 16;

std::string RandomTail() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the system's generator the name still differs per process and
    // call; O_EXCL keeps it from taking over another file.
    static unsigned counter = 0;
    const unsigned v = ++counter ^ static_cast<unsigned>(::getpid()) << 12;
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  char text[2 * sizeof bytes + 1];
  for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

}  // namespace

DWORD FileHandle::OpenForReading(std::u16string_view path) {
  Close();
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  const std::string name = Utf16ToUtf8(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Win32FromErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return ERROR_SHARING_VIOLATION;
  }
  // Reads of a regular file never block; the flag only kept the open from
  // waiting on a FIFO.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  return ERROR_SUCCESS;
}

DWORD FileHandle::CreateBeside(std::u16string_view destination) {
  Close();
  if (destination.empty()) return ERROR_PATH_NOT_FOUND;
  std::string target = Utf16ToUtf8(destination);
  // A link is followed, as a create through it writes the file it names.
  struct stat link {};
  if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* resolved = ::realpath(target.c_str(), nullptr)) {
      target = resolved;
      ::free(resolved);
    }
  }
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string beside = target + "." + RandomTail() + ".part";
    const int fd = ::open(beside.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOENT) return ERROR_PATH_NOT_FOUND;
      return Win32FromErrno(errno);
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    // A file that replaces another keeps who may read it: a destination an
    // owner had closed to others stays closed.
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    fd_ = fd;
    besidePath_ = std::move(beside);
    destination_ = target;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_EXISTS;
}

DWORD FileHandle::CommitBeside() {
  if (fd_ < 0 || besidePath_.empty()) return ERROR_INVALID_HANDLE;
  DWORD result = ERROR_SUCCESS;
  if (::close(fd_) != 0) result = Win32FromErrno(errno);
  fd_ = -1;
  if (result == ERROR_SUCCESS && ::rename(besidePath_.c_str(), destination_.c_str()) != 0)
    result = Win32FromErrnoOnMove(errno);
  if (result != ERROR_SUCCESS) ::unlink(besidePath_.c_str());
  besidePath_.clear();
  destination_.clear();
  return result;
}

void FileHandle::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!besidePath_.empty()) {
    ::unlink(besidePath_.c_str());
    besidePath_.clear();
    destination_.clear();
  }
}

long long FileHandle::Read(void* data, std::size_t size) {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return n;
    if (errno != EINTR) {
      SetLastErrorFromErrno();
      return -1;
    }
  }
}

DWORD FileHandle::Write(const void* data, std::size_t size) {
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
  return ERROR_SUCCESS;
}

long long FileHandle::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace velk
