// DeleteFileW and MoveFileEx with the Windows semantics (file_system.h).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_system.h"
#include "platform/win32/utf.h"

namespace velk {
namespace {

constexpr std::size_t kCopyPiece = 1 << 20;

// A NUL would end the path the system sees early: such a path names no file.
bool HasNul(std::u16string_view path) { return path.find(u'\0') != std::u16string_view::npos; }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies the bytes of from into the open descriptor out and flushes them.
// 0 or the Win32 error.
DWORD CopyInto(const std::string& from, int out) {
  const UniqueFd in = OpenFile(from, kOpenRead | kOpenNoFollow);
  if (!in) return Win32FromErrno(errno);
  std::vector<char> buffer(kCopyPiece);
  for (;;) {
    const long n = ReadSome(in.get(), buffer.data(), buffer.size());
    if (n < 0) return Win32FromErrno(errno);
    if (n == 0) break;
    if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) return Win32FromErrno(errno);
  }
  return SyncFile(out) ? 0 : Win32FromErrno(errno);
}

// Closes descriptors on a thread of its own. The last close of a file whose
// name is gone frees its storage, which on a journalling file system costs
// as much as writing a small file: a replaced file's old content is let go
// of there, off the caller's way.
//
// The thread runs code of the library it is built into, so it must be gone
// before that library is: Stop, run from a static destructor (at dlclose as
// at exit), closes what is queued and joins it. The object itself is never
// freed, so a Close that comes after Stop still finds its lock, and closes
// at once. A process forked from the one that started the thread has no such
// thread: it closes at once and joins nothing (nor takes the lock, which the
// fork may have copied held).
class LateCloser {
 public:
  // Takes the descriptor; closes it at once when there is no thread for it.
  void Close(UniqueFd fd) {
    if (Forked()) return fd.Reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopped_ && !thread_.joinable()) {
        owner_.store(::getpid(), std::memory_order_relaxed);
        try {
          thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
          stopped_ = true;
        }
      }
      if (!stopped_) {
        fds_.push_back(fd.Release());
        changed_.notify_one();
        return;
      }
    }
    fd.Reset();
  }

  void Stop() {
    if (Forked()) return;
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      thread.swap(thread_);
    }
    changed_.notify_one();
    if (thread.joinable()) thread.join();
  }

 private:
  // Whether this process is not the one whose thread this is.
  bool Forked() const {
    const pid_t owner = owner_.load(std::memory_order_relaxed);
    return owner != 0 && owner != ::getpid();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return !fds_.empty() || stopped_; });
      if (fds_.empty()) return;  // stopped, nothing left
      std::deque<int> fds;
      fds.swap(fds_);
      lock.unlock();
      for (int fd : fds) {
        UniqueFd closing(fd);
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> fds_;
  std::thread thread_;
  std::atomic<pid_t> owner_{0};  // the process that started thread_
  bool stopped_ = false;
};

LateCloser& Closer() {
  static auto* closer = new LateCloser;
  static struct Stopper {
    ~Stopper() { closer->Stop(); }
  } stopper;
  return *closer;
}

// Removes the name of a file that has just been replaced: the name is gone
// on return, the content's storage is freed by the LateCloser.
void DeleteReplaced(const std::string& path) {
  UniqueFd old = OpenFile(path, kOpenRead | kOpenNoFollow | kOpenNonBlocking);
  DeleteFile(path);
  if (old) Closer().Close(std::move(old));
}

}  // namespace

DWORD DeleteFileByPath(std::u16string_view path) {
  if (HasNul(path)) return ERROR_INVALID_NAME;
  // unlink() refuses a folder itself (EISDIR, ERROR_ACCESS_DENIED) and
  // removes a link, not what it points to.
  const int error = DeleteFile(Utf16ToUtf8(path));
  return error == 0 ? 0 : Win32FromErrno(error);
}

bool PathExists(std::u16string_view path) {
  if (HasNul(path)) return false;
  FileInfo info;
  return GetFileInfo(Utf16ToUtf8(path), &info, false);
}

DWORD MoveFileNoReplace(std::u16string_view from, std::u16string_view to) {
  if (HasNul(from) || HasNul(to)) return ERROR_INVALID_NAME;
  const std::string src = Utf16ToUtf8(from);
  const std::string dst = Utf16ToUtf8(to);
  int err = RenameFileNoReplace(src, dst);
  if (err == 0) return 0;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link is just as atomic
    // about a taken name.
    err = MakeHardLink(src, dst);
    if (err == 0) {
      DeleteFile(src);
      return 0;
    }
  }
  if (err != EXDEV) return Win32FromErrnoOnMove(err);
  // Another file system: the target is created exclusively, so a taken name
  // still gives 183, and the source goes only after the copy is on disk.
  UniqueFd out = OpenFile(dst, kOpenWrite | kOpenCreate | kOpenExclusive | kOpenNoFollow, 0666);
  if (!out) return Win32FromErrnoOnMove(errno);
  DWORD result = CopyInto(src, out.get());
  if (const int closeError = out.Close(); closeError != 0 && result == 0) result = Win32FromErrno(closeError);
  if (result != 0) {
    DeleteFile(dst);
    return result;
  }
  SyncFolder(FolderOf(dst));
  DeleteFile(src);
  return 0;
}

DWORD MoveFileReplace(std::u16string_view from, std::u16string_view to) {
  if (HasNul(from) || HasNul(to)) return ERROR_INVALID_NAME;
  const std::string src = Utf16ToUtf8(from);
  const std::string dst = Utf16ToUtf8(to);
  FileInfo info;
  const bool exists = GetFileInfo(dst, &info, false);
  if (exists && info.folder) return ERROR_ACCESS_DENIED;
  int err = EINVAL;
  if (exists) {
    // The swap puts the new file under the target's name in one step, and
    // the old one under the source's, from where it is removed.
    FileInfo source;
    err = GetFileInfo(src, &source, false) && !source.folder ? ExchangeFiles(src, dst) : EINVAL;
    if (err == 0) {
      DeleteReplaced(src);
      return 0;
    }
  }
  if (err != EXDEV) err = RenameFile(src, dst);
  if (err == 0) return 0;
  if (err != EXDEV) return Win32FromErrno(err);
  // Another file system: copy beside the target, flush, then replace it in one
  // rename, so the target is never seen half written.
  std::string temp = FolderOf(dst) + "/.velk-move-XXXXXX";
  UniqueFd out = CreateTempFile(&temp);
  if (!out) return Win32FromErrno(errno);
  SetFileMode(out.get(), 0644);
  DWORD result = CopyInto(src, out.get());
  if (const int closeError = out.Close(); closeError != 0 && result == 0) result = Win32FromErrno(closeError);
  if (result == 0) {
    if (const int renameError = RenameFile(temp, dst); renameError != 0) result = Win32FromErrno(renameError);
  }
  if (result != 0) {
    DeleteFile(temp);
    return result;
  }
  SyncFolder(FolderOf(dst));
  DeleteFile(src);
  return 0;
}

}  // namespace velk
