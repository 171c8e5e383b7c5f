// A temporary file that only this process can reach: created with mkstemp in
// a folder of its own (mode 0700) under the system temporary folder ($TMPDIR,
// else /tmp), so no other user can guess, replace or read it while it is in
// use. The file and its folder are removed when the object goes.
//
// Belongs to one thread at a time; not copyable.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace velk {

class PrivateTempFile {
 public:
  PrivateTempFile() = default;
  ~PrivateTempFile() { Remove(); }
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;

  // Makes the folder and an empty file whose name is prefix, six random
  // characters and suffix. Returns 0 or the Win32 error of the failed step.
  DWORD Create(std::string_view prefix, std::string_view suffix);

  // The file's full path (empty before Create succeeds).
  const std::u16string& Path() const { return path16_; }

  // Deletes the file and its folder; nothing when there is none.
  void Remove();

 private:
  std::string folder_;
  std::string path_;
  std::u16string path16_;
};

}  // namespace velk
