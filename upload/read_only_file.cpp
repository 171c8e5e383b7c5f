/*
 * Reads a regular file through a descriptor that Open takes with the shared lock. The position
 * lives in position_, not in the descriptor: each Read asks for bytes at an explicit offset, so
 * Seek and SeekTo only change that number.
 */
#include "upload/read_only_file.h"

#include <cerrno>
#include <limits>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/file_system.h"
#include "platform/win32/utf.h"
#include "upload/file_ops.h"

namespace UploadUtil {

DWORD CReadOnlyFile::Open(std::u16string_view path) {
  Close();
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  const std::string name = velk::Utf16ToUtf8(path);
  // Non-blocking only so that a FIFO cannot stall the open; such a file is
  // refused below, and for regular files the flag changes nothing.
  velk::UniqueFd fd = velk::OpenFile(name, velk::kOpenRead | velk::kOpenNonBlocking);
  if (!fd) return Win32FromErrno(errno);
  // On a non-zero result the descriptor is never stored in fd_, so the object stays closed.
  if (const DWORD e = KeepRegularFileLocked(fd, true); e != 0) return e;
  fd_ = std::move(fd);
  position_ = 0;
  return 0;
}

void CReadOnlyFile::Close() {
  fd_.Reset();
  position_ = 0;
}

long long CReadOnlyFile::Read(void* data, std::size_t size) {
  if (!fd_) return -1;
  char* out = static_cast<char*>(data);
  std::size_t done = 0;
  // ReadSomeAt may return fewer bytes than asked, so it is called again at the advanced offset
  // until size is reached or it answers 0 at the end.
  while (done < size) {
    const long n = velk::ReadSomeAt(fd_.get(), out + done, size - done, position_ + static_cast<long long>(done));
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  position_ += static_cast<long long>(done);
  return static_cast<long long>(done);
}

bool CReadOnlyFile::Seek(long long delta) {
  if (!fd_) return false;
  // Guards the addition: at position 10, a delta of the largest long long minus 5 fails here
  // instead of overflowing; a negative delta cannot overflow because the position is never
  // negative.
  if (delta > 0 && position_ > std::numeric_limits<long long>::max() - delta) return false;
  const long long target = position_ + delta;
  if (target < 0) return false;
  position_ = target;
  return true;
}

bool CReadOnlyFile::SeekTo(long long offset) {
  if (!fd_ || offset < 0) return false;
  position_ = offset;
  return true;
}

long long CReadOnlyFile::Size() const {
  velk::FileInfo info;
  if (!fd_ || !velk::GetFileInfo(fd_.get(), &info)) return -1;
  return info.size;
}

}  // namespace UploadUtil
