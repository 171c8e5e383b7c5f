#include "upload/file_ops.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_system.h"
#include "platform/win32/utf.h"
#include "upload/format_path.h"

namespace UploadUtil {
namespace {

constexpr std::size_t kCopyPiece = 1 << 20;

std::string ToSystem(std::u16string_view path) { return velk::Utf16ToUtf8(path); }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies the bytes of from into the open descriptor out and flushes them.
// 0 or the Win32 error.
DWORD CopyInto(const std::string& from, int out) {
  const velk::UniqueFd in = velk::OpenFile(from, velk::kOpenRead | velk::kOpenNoFollow);
  if (!in) return Win32FromErrno(errno);
  std::vector<char> buffer(kCopyPiece);
  for (;;) {
    const long n = velk::ReadSome(in.get(), buffer.data(), buffer.size());
    if (n < 0) return Win32FromErrno(errno);
    if (n == 0) break;
    if (!velk::WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) return Win32FromErrno(errno);
  }
  return velk::SyncFile(out) ? 0 : Win32FromErrno(errno);
}

}  // namespace

DWORD CFile::Open(std::u16string_view path, Mode mode) {
  Close();
  const std::string name = ToSystem(path);
  unsigned how =
      velk::kOpenNoFollow | (mode == Mode::kOpenExisting ? velk::kOpenRead : velk::kOpenWrite | velk::kOpenCreate);
  if (mode == Mode::kCreateNew) how |= velk::kOpenExclusive;
  // Private to the process's account while it is written: an upload in a
  // shared folder is nobody else's to read before it is saved
  // (OpenToReaders).
  velk::UniqueFd fd = velk::OpenFile(name, how, 0600);
  if (!fd) {
    // Creating, only a missing folder gives ENOENT: Windows says "path".
    if (errno == ENOENT && mode != Mode::kOpenExisting) return ERROR_PATH_NOT_FOUND;
    if (errno == EEXIST && mode == Mode::kCreateNew) return ERROR_FILE_EXISTS;
    return Win32FromErrno(errno);
  }
  // No sharing: a second open of the library meets the lock. The content is
  // touched only once the lock is held.
  if (const DWORD e = KeepRegularFileLocked(fd, false); e != 0) return e;
  // A file kept open across requests and found already there: another
  // account that made the name first could read or change what is appended.
  velk::FileInfo info;
  if (mode == Mode::kOpenAlways && (!velk::GetFileInfo(fd.get(), &info) || info.owner != velk::EffectiveUserId()))
    return ERROR_ACCESS_DENIED;
  // Only a file that has bytes is cut: on ext4 a truncation of an empty new
  // file slows every later write to it to a third.
  if (mode == Mode::kCreateAlways && velk::GetFileInfo(fd.get(), &info) && info.size > 0 &&
      !velk::TruncateFile(fd.get(), 0)) {
    return Win32FromErrno(errno);
  }
  if (mode == Mode::kOpenAlways && velk::SeekFile(fd.get(), 0, true) < 0) return Win32FromErrno(errno);
  fd_ = std::move(fd);
  return 0;
}

void CFile::Close() { fd_.Reset(); }

DWORD CFile::Write(const void* data, std::size_t size) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  return velk::WriteAll(fd_.get(), data, size) ? 0 : Win32FromErrno(errno);
}

DWORD CFile::Write2(const void* first, std::size_t firstSize, const void* second, std::size_t secondSize) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  return velk::WriteAll2(fd_.get(), first, firstSize, second, secondSize) ? 0 : Win32FromErrno(errno);
}

long long CFile::Read(void* data, std::size_t size) {
  if (!fd_) return -1;
  return velk::ReadSome(fd_.get(), data, size);
}

bool CFile::Seek(long long delta) { return fd_ && velk::SeekFileBy(fd_.get(), delta) >= 0; }

bool CFile::SetEndOfFile() {
  if (!fd_) return false;
  const long long pos = velk::SeekFileBy(fd_.get(), 0);
  return pos >= 0 && velk::TruncateFile(fd_.get(), pos);
}

long long CFile::Size() const {
  velk::FileInfo info;
  if (!fd_ || !velk::GetFileInfo(fd_.get(), &info)) return -1;
  return info.size;
}

DWORD CFile::Sync() {
  if (!fd_) return ERROR_INVALID_HANDLE;
  return velk::SyncFile(fd_.get()) ? 0 : Win32FromErrno(errno);
}

DWORD KeepRegularFileLocked(velk::UniqueFd& fd, bool shared) {
  velk::FileInfo info;
  if (!velk::GetFileInfo(fd.get(), &info) || !info.regular) {
    fd.Reset();
    return ERROR_ACCESS_DENIED;
  }
  if (!velk::TryLockFile(fd.get(), shared)) {
    fd.Reset();
    return ERROR_SHARING_VIOLATION;
  }
  return 0;
}

DWORD DeleteFileByPath(std::u16string_view path) {
  const std::string name = ToSystem(path);
  velk::FileInfo info;
  if (velk::GetFileInfo(name, &info, false) && info.folder) return ERROR_ACCESS_DENIED;
  const int error = velk::DeleteFile(name);
  return error == 0 ? 0 : Win32FromErrno(error);
}

bool PathExists(std::u16string_view path) {
  velk::FileInfo info;
  return velk::GetFileInfo(ToSystem(path), &info, false);
}

DWORD MoveFileNoReplace(std::u16string_view from, std::u16string_view to) {
  const std::string src = ToSystem(from);
  const std::string dst = ToSystem(to);
  int err = velk::RenameFileNoReplace(src, dst);
  if (err == 0) {
    velk::SyncFolder(FolderOf(dst));
    return 0;
  }
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link is just as atomic
    // about a taken name.
    err = velk::MakeHardLink(src, dst);
    if (err == 0) {
      velk::DeleteFile(src);
      velk::SyncFolder(FolderOf(dst));
      return 0;
    }
  }
  if (err != EXDEV) return Win32FromErrnoOnMove(err);
  // Another file system: the target is created exclusively, so a taken name
  // still gives 183, and the source goes only after the copy is on disk.
  velk::UniqueFd out =
      velk::OpenFile(dst, velk::kOpenWrite | velk::kOpenCreate | velk::kOpenExclusive | velk::kOpenNoFollow, 0666);
  if (!out) return Win32FromErrnoOnMove(errno);
  DWORD result = CopyInto(src, out.get());
  if (const int closeError = out.Close(); closeError != 0 && result == 0) result = Win32FromErrno(closeError);
  if (result != 0) {
    velk::DeleteFile(dst);
    return result;
  }
  velk::SyncFolder(FolderOf(dst));
  velk::DeleteFile(src);
  return 0;
}

DWORD MoveFileReplace(std::u16string_view from, std::u16string_view to) {
  const std::string src = ToSystem(from);
  const std::string dst = ToSystem(to);
  velk::FileInfo info;
  if (velk::GetFileInfo(dst, &info, false) && info.folder) return ERROR_ACCESS_DENIED;
  const int err = velk::RenameFile(src, dst);
  if (err == 0) {
    velk::SyncFolder(FolderOf(dst));
    return 0;
  }
  if (err != EXDEV) return Win32FromErrno(err);
  // Another file system: copy beside the target, flush, then replace it in one
  // rename, so the target is never seen half written.
  std::string temp = FolderOf(dst) + "/.velk-move-XXXXXX";
  velk::UniqueFd out = velk::CreateTempFile(&temp);
  if (!out) return Win32FromErrno(errno);
  velk::SetFileMode(out.get(), 0644);
  DWORD result = CopyInto(src, out.get());
  if (const int closeError = out.Close(); closeError != 0 && result == 0) result = Win32FromErrno(closeError);
  if (result == 0) {
    if (const int renameError = velk::RenameFile(temp, dst); renameError != 0) result = Win32FromErrno(renameError);
  }
  if (result != 0) {
    velk::DeleteFile(temp);
    return result;
  }
  velk::SyncFolder(FolderOf(dst));
  velk::DeleteFile(src);
  return 0;
}

DWORD OpenToReaders(std::u16string_view path) {
  velk::UniqueFd fd = velk::OpenFile(ToSystem(path), velk::kOpenRead | velk::kOpenNoFollow | velk::kOpenNonBlocking);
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
  if (overwrite) return MoveFileReplace(from, *target);
  // There is no upper bound on n.
  for (int n = 1;; ++n) {
    const DWORD error = MoveFileNoReplace(from, *target);
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return error;
    if (FormatPath(path, u"%s/%s[%d]%s", folder.c_str(), base.c_str(), n, extension.c_str()) < 0)
      return ERROR_FILENAME_EXCED_RANGE;
    *target = path;
  }
}

}  // namespace UploadUtil
