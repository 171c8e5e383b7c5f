// A file opened for reading while others may read it too (the share-read
// open of the format detector and its two container readers): a shared lock
// that a "no sharing" open of the library (file_ops.h) conflicts with, as on
// Windows, and a position that moves like SetFilePointer / ReadFile move it.
//
// Owned by one caller; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win32/types.h"
#include "platform/win32/unique_fd.h"

namespace UploadUtil {

class CReadOnlyFile {
 public:
  CReadOnlyFile() = default;
  ~CReadOnlyFile() { Close(); }
  CReadOnlyFile(const CReadOnlyFile&) = delete;
  CReadOnlyFile& operator=(const CReadOnlyFile&) = delete;

  // Opens a regular file for reading; 0 or the Win32 error (an empty path
  // gives ERROR_PATH_NOT_FOUND, a folder or any other file that is not a
  // regular file ERROR_ACCESS_DENIED, a file held without sharing
  // ERROR_SHARING_VIOLATION).
  DWORD Open(std::u16string_view path);
  bool is_open() const { return fd_.valid(); }
  void Close();

  // Reads up to size bytes at the position and moves it past them; the
  // count (short only at the end of the file), or -1 on failure.
  long long Read(void* data, std::size_t size);
  // Reads exactly size bytes; false on a short read or failure (the
  // position then stands after what could be read).
  bool ReadFull(void* data, std::size_t size) { return Read(data, size) == static_cast<long long>(size); }
  // Moves the position by delta; a position before the start fails and
  // leaves it unchanged. Beyond the end is allowed (reads then answer 0).
  bool Seek(long long delta);
  // Sets the position; false for a negative offset.
  bool SeekTo(long long offset);
  long long Position() const { return position_; }
  // The file's size, or -1.
  long long Size() const;

 private:
  velk::UniqueFd fd_;
  long long position_ = 0;
};

}  // namespace UploadUtil
