// The file operations of the upload objects, with the Windows semantics their
// callers rely on and Win32 error numbers for every failure:
// - CFile: an owned file descriptor opened without sharing (an exclusive
//   advisory lock that other "no sharing" opens of the library respect; a
//   second open answers ERROR_SHARING_VIOLATION), never following a link in
//   the last path element, created with mode 0600.
// - MoveFileNoReplace / MoveFileReplace: MoveFileEx with and without
//   MOVEFILE_REPLACE_EXISTING, MOVEFILE_COPY_ALLOWED and
//   MOVEFILE_WRITE_THROUGH. A taken target name gives ERROR_ALREADY_EXISTS
//   (183) and leaves both files as they were; across file systems the bytes
//   are copied, flushed to disk, and only then is the source removed.
//
// Paths are UTF-16 and reach the system as UTF-8. Every function is
// thread-safe; a CFile belongs to one caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win32/types.h"
#include "platform/win32/unique_fd.h"

namespace UploadUtil {

class CFile {
 public:
  enum class Mode {
    kCreateAlways,  // write; create or truncate (CREATE_ALWAYS)
    kOpenAlways,    // write; create or open, positioned at the end (OPEN_ALWAYS + seek to end);
                    // an existing file must belong to the process's account (else ERROR_ACCESS_DENIED)
    kOpenExisting,  // read (OPEN_EXISTING)
    kCreateNew,     // write; only a name not taken yet, also not by a link (CREATE_NEW: ERROR_FILE_EXISTS otherwise)
  };

  CFile() = default;
  ~CFile() { Close(); }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  CFile(CFile&& o) noexcept = default;
  CFile& operator=(CFile&& o) noexcept = default;

  // Opens path without sharing; 0 or the Win32 error.
  DWORD Open(std::u16string_view path, Mode mode);
  bool is_open() const { return fd_.valid(); }
  void Close();

  // Writes every byte (retrying short writes); 0 or the Win32 error.
  DWORD Write(const void* data, std::size_t size);
  // Writes first and then second in one call where the system allows.
  DWORD Write2(const void* first, std::size_t firstSize, const void* second, std::size_t secondSize);
  // Reads up to size bytes at the current position; the count, 0 at the end,
  // -1 on failure.
  long long Read(void* data, std::size_t size);
  // Moves the position by delta from the current one; false when that fails
  // (the position would be negative, or the system refuses).
  bool Seek(long long delta);
  // Cuts the file at the current position (SetEndOfFile).
  bool SetEndOfFile();
  // The file's size, or -1.
  long long Size() const;
  // Flushes the file's data to disk; 0 or the Win32 error.
  DWORD Sync();

 private:
  velk::UniqueFd fd_;
};

// Keeps a descriptor just opened only when it names a regular file and the
// whole-file lock (shared with readers, or exclusive for no sharing) is free
// now; otherwise closes it and answers ERROR_ACCESS_DENIED (a folder, FIFO or
// device) or ERROR_SHARING_VIOLATION. 0 when kept.
DWORD KeepRegularFileLocked(velk::UniqueFd& fd, bool shared);

// DeleteFileW: 0 or the Win32 error.
DWORD DeleteFileByPath(std::u16string_view path);
// Gives a file created private (CFile) the mode any new file of the process
// gets (0666 minus the umask), once its content is final and it is about to
// become a saved file; 0 or the Win32 error.
DWORD OpenToReaders(std::u16string_view path);
// MoveFileEx without replacing an existing target.
DWORD MoveFileNoReplace(std::u16string_view from, std::u16string_view to);
// MoveFileEx replacing an existing target.
DWORD MoveFileReplace(std::u16string_view from, std::u16string_view to);
// Moves from to folder + "/" + name. With overwrite an existing target is
// replaced; without, a taken name is retried as base + "[n]" + extension for
// n = 1, 2, ... (only "already exists" leads to the next name; any other
// error ends the moves). *target receives the last name tried (the saved
// name on success); 0 or the Win32 error. The file first gets the mode of
// OpenToReaders.
DWORD MoveFileNumbered(std::u16string_view from, std::u16string_view folder, std::u16string_view name, bool overwrite,
                       std::u16string* target);
// True when a file or folder of that name exists.
bool PathExists(std::u16string_view path);

}  // namespace UploadUtil
