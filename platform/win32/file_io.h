// Whole-file reads and writes as the Win32 file calls make them, for objects
// that turn one file into another (encryption, decryption):
// - OpenForReading: OPEN_EXISTING with FILE_SHARE_READ. Only a regular file;
//   it takes the shared whole-file lock, so a file that another open of the
//   library holds without sharing answers ERROR_SHARING_VIOLATION.
// - CreateBeside / CommitBeside: the destination is written to a new file in
//   the destination's folder (its name, a dot, a random tail and ".part",
//   created exclusively, never following a link) and renamed over the
//   destination only when the caller commits, so a failed or interrupted
//   conversion never leaves a cut or half-written destination behind. An
//   uncommitted file is removed when the handle closes. A destination that
//   exists passes its permission bits on to the file that replaces it.
//
// Paths are UTF-16 and reach the system as UTF-8; failures are Win32 codes
// (errno mapped in errors.h). A FileHandle belongs to one caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace velk {

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  DWORD OpenForReading(std::u16string_view path);
  // An existing destination (a link is followed) that is a folder or another
  // file that is not a regular file answers ERROR_ACCESS_DENIED; a missing
  // folder ERROR_PATH_NOT_FOUND.
  DWORD CreateBeside(std::u16string_view destination);
  // Closes the file and renames it over the destination.
  DWORD CommitBeside();

  bool is_open() const { return fd_ >= 0; }
  // Closes; an uncommitted file made by CreateBeside is removed.
  void Close();

  // Up to size bytes at the position: the count, 0 at the end, -1 on failure
  // (the thread's last error then says why).
  long long Read(void* data, std::size_t size);
  // Every byte (short writes retried); 0 or the Win32 error.
  DWORD Write(const void* data, std::size_t size);
  // The file's size, or -1.
  long long Size() const;

 private:
  int fd_ = -1;
  std::string besidePath_;  // the .part file while uncommitted
  std::string destination_;
};

}  // namespace velk
