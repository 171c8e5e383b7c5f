#include "upload/read_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/utf.h"
#include "upload/file_ops.h"

namespace UploadUtil {

DWORD CReadOnlyFile::Open(std::u16string_view path) {
  Close();
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  const std::string name = velk::Utf16ToUtf8(path);
  // Non-blocking only so that a FIFO cannot stall the open; such a file is
  // refused below, and for regular files the flag changes nothing.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Win32FromErrno(errno);
  if (const DWORD e = KeepRegularFileLocked(fd, LOCK_SH); e != 0) return e;
  fd_ = fd;
  position_ = 0;
  return 0;
}

void CReadOnlyFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  position_ = 0;
}

long long CReadOnlyFile::Read(void* data, std::size_t size) {
  if (fd_ < 0) return -1;
  char* out = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(position_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  position_ += static_cast<long long>(done);
  return static_cast<long long>(done);
}

bool CReadOnlyFile::Seek(long long delta) {
  if (fd_ < 0) return false;
  if (delta > 0 && position_ > std::numeric_limits<long long>::max() - delta) return false;
  const long long target = position_ + delta;
  if (target < 0) return false;
  position_ = target;
  return true;
}

bool CReadOnlyFile::SeekTo(long long offset) {
  if (fd_ < 0 || offset < 0) return false;
  position_ = offset;
  return true;
}

long long CReadOnlyFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace UploadUtil
