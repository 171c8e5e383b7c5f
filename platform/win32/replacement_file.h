// A file that replaces another only once it is whole: the new content is
// written to a file beside the destination (its name, a unique suffix and
// ".tmp", in the same folder) and renamed over the destination on Commit, so
// a conversion that fails or is interrupted never leaves a cut or
// half-written destination behind. A file not committed is removed when the
// object goes.
//
// The destination is a path as a create through it would take it: a link is
// followed to the file it names, a destination that exists passes its
// permission bits on to the file that replaces it (a file its owner had
// closed to others stays closed), and a folder is refused.
//
// Paths are UTF-16 and reach the system as UTF-8; failures are Win32 codes.
// One caller at a time.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/file_system.h"
#include "platform/win32/types.h"

namespace velk {

class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile() { Discard(); }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // 0, or ERROR_PATH_NOT_FOUND (no such folder, or an empty path),
  // ERROR_ACCESS_DENIED (the destination is a folder or another file that is
  // not a regular file) or another Win32 error.
  DWORD Create(std::u16string_view destination);
  // Every byte; 0 or the Win32 error.
  DWORD Write(const void* data, std::size_t size) { return file_.Write(data, size); }
  // Closes the new file and renames it over the destination; 0 or the error.
  DWORD Commit();
  // Closes and removes an uncommitted new file.
  void Discard();

 private:
  Folder folder_;
  FileHandle file_;
  std::u16string tempName_;
  std::u16string name_;
};

}  // namespace velk
