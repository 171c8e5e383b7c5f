#include "platform/win32/private_temp_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

namespace velk {

namespace {

std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  std::string root = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

DWORD PrivateTempFile::Create(std::string_view prefix, std::string_view suffix) {
  Remove();
  std::string folderTemplate = TempRoot() + "/velk-XXXXXX";
  std::vector<char> folder(folderTemplate.begin(), folderTemplate.end());
  folder.push_back('\0');
  if (mkdtemp(folder.data()) == nullptr) return Win32FromErrno(errno);
  folder_ = folder.data();

  std::string fileTemplate = folder_ + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  std::vector<char> file(fileTemplate.begin(), fileTemplate.end());
  file.push_back('\0');
  const int fd = mkstemps(file.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    const DWORD error = Win32FromErrno(errno);
    Remove();
    return error;
  }
  close(fd);
  path_ = file.data();
  path16_ = Utf8ToUtf16(path_);
  return 0;
}

void PrivateTempFile::Remove() {
  if (!path_.empty()) unlink(path_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
  path_.clear();
  path16_.clear();
  folder_.clear();
}

}  // namespace velk
