#include "upload/file_ops.h"

#include <cerrno>
#include <random>

#include "platform/win32/errors.h"
#include "platform/win32/file_system.h"
#include "platform/win32/utf.h"
#include "upload/format_path.h"

namespace UploadUtil {

unsigned TempNameNonce() {
  thread_local std::random_device source;
  return static_cast<unsigned>(source());
}

DWORD OpenToReaders(std::u16string_view path) {
  velk::UniqueFd fd =
      velk::OpenFile(velk::Utf16ToUtf8(path), velk::kOpenRead | velk::kOpenNoFollow | velk::kOpenNonBlocking);
  if (!fd) return Win32FromErrno(errno);
  velk::FileInfo info;
  if (!velk::GetFileInfo(fd.get(), &info) || !info.regular) return ERROR_ACCESS_DENIED;
  const int error = velk::SetFileMode(fd.get(), velk::DefaultFileMode());
  return error == 0 ? 0 : Win32FromErrno(error);
}

DWORD MoveFileNumbered(std::u16string_view from, std::u16string_view folderView, std::u16string_view nameView,
                       bool overwrite, std::u16string* target) {
  // The saved file is read as any file the process makes (by the web
  // server, a scanner running as another account); a failure here leaves it
  // private, which is no reason to lose the upload.
  OpenToReaders(from);
  const std::u16string folder(folderView);
  const std::u16string name(nameView);
  const std::size_t dot = name.rfind(u'.');
  const std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
  const std::u16string extension = dot == std::u16string::npos ? std::u16string() : name.substr(dot);
  WCHAR path[MAX_PATH + 1];
  if (FormatPath(path, u"%s/%s", folder.c_str(), name.c_str()) < 0) return ERROR_FILENAME_EXCED_RANGE;
  *target = path;
  if (overwrite) return velk::MoveFileReplace(from, *target);
  // There is no upper bound on n.
  for (int n = 1;; ++n) {
    const DWORD error = velk::MoveFileNoReplace(from, *target);
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return error;
    if (FormatPath(path, u"%s/%s[%d]%s", folder.c_str(), base.c_str(), n, extension.c_str()) < 0)
      return ERROR_FILENAME_EXCED_RANGE;
    *target = path;
  }
}

}  // namespace UploadUtil
