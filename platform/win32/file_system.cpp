#include "platform/win32/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

extern char** environ;

namespace velk {
namespace {

std::string ToSystem(std::u16string_view path) { return Utf16ToUtf8(path); }

// A NUL would end the path the system sees early ("key%00.pdf" naming
// "key"): such a path names no file at all.
bool HasNul(std::u16string_view path) { return path.find(u'\0') != std::u16string_view::npos; }
bool HasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

DWORD LastError() { return Win32FromErrno(errno); }

// A name that can be used one level below a folder: no separator, not "."
// or "..", not empty.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && !HasNul(name);
}

void FillInformation(const struct statx& sx, FileInformation* info) {
  info->attributes = 0;
  if (S_ISDIR(sx.stx_mode)) info->attributes |= FILE_ATTRIBUTE_DIRECTORY;
  else info->attributes |= FILE_ATTRIBUTE_ARCHIVE;
  if ((sx.stx_mode & S_IWUSR) == 0) info->attributes |= FILE_ATTRIBUTE_READONLY;
  info->size = sx.stx_size;
  info->writeTime = sx.stx_mtime.tv_sec;
  info->writeTimeNs = static_cast<LONGLONG>(sx.stx_mtime.tv_sec) * 1000000000LL + sx.stx_mtime.tv_nsec;
  info->accessTime = sx.stx_atime.tv_sec;
  info->creationTime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
}

DWORD StatAt(int dirfd, const char* path, int flags, FileInformation* info) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return LastError();
  FillInformation(sx, info);
  return 0;
}

// Reads until size bytes or the end, retrying interrupted reads; step reads
// into p up to n bytes, done bytes in. The count, or -1.
template <class Step>
long long ReadFully(void* data, std::size_t size, Step step) {
  std::size_t done = 0;
  auto* p = static_cast<char*>(data);
  while (done < size) {
    const ssize_t n = step(p + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}

char16_t FoldCase(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - u'a' + u'A');
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// FileHandle

DWORD KeepRegularFileLocked(UniqueFd& fd, bool shared) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.Reset();
    return ERROR_ACCESS_DENIED;
  }
  if (!TryLockFile(fd.get(), shared)) {
    fd.Reset();
    return ERROR_SHARING_VIOLATION;
  }
  return 0;
}

DWORD FileHandle::Open(std::u16string_view path, Access access) {
  Close();
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (HasNul(path)) return ERROR_INVALID_NAME;
  const std::string name = ToSystem(path);
  const bool shared = access == Access::kReadShared || access == Access::kReadSharedNoFollow;
  const bool write = !shared && access != Access::kOpenExisting;
  int flags = O_CLOEXEC | (write ? (O_WRONLY | O_CREAT) : O_RDONLY);
  // Shared reads follow links as any reader does, and open non-blocking only
  // so that a FIFO cannot stall the open (it is refused below).
  if (shared) flags |= O_NONBLOCK;
  if ((!shared && access != Access::kCreateWrite) || access == Access::kReadSharedNoFollow) flags |= O_NOFOLLOW;
  if (access == Access::kCreateNew) flags |= O_EXCL;
  // The upload objects' files are private to the process's account while
  // they are written: an upload in a shared folder is nobody else's to read
  // before it is saved (UploadUtil::OpenToReaders then opens it up).
  const mode_t mode = access == Access::kCreateWrite ? 0666 : 0600;
  UniqueFd fd(::open(name.c_str(), flags, mode));
  if (!fd) {
    // Creating, only a missing folder gives ENOENT: Windows says "path".
    if (errno == ENOENT && write) return ERROR_PATH_NOT_FOUND;
    if (errno == EEXIST && access == Access::kCreateNew) return ERROR_FILE_EXISTS;
    return LastError();
  }
  if (access == Access::kCreateNew) {
    // O_CREAT | O_EXCL | O_NOFOLLOW made this file just now: a regular file,
    // ours and empty, so there is nothing to look at; only the lock is taken.
    if (!TryLockFile(fd.get(), false)) return ERROR_SHARING_VIOLATION;
    fd_ = std::move(fd);
    return 0;
  }
  if (const DWORD e = KeepRegularFileLocked(fd, shared); e != 0) return e;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return LastError();
  // A file kept open across requests and found already there: another
  // account that made the name first could read or change what is appended.
  if (access == Access::kOpenAlways && st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  // The content is cut only once the lock is held, and only when there is
  // some: on ext4 a truncation of an empty new file slows every later write
  // to it to a third.
  if ((access == Access::kCreateWrite || access == Access::kCreateAlways) && st.st_size > 0 &&
      ::ftruncate(fd.get(), 0) != 0) {
    return LastError();
  }
  if (access == Access::kOpenAlways && ::lseek(fd.get(), 0, SEEK_END) < 0) return LastError();
  fd_ = std::move(fd);
  return 0;
}

long long FileHandle::Read(void* data, std::size_t size) {
  if (!fd_) return -1;
  return ReadFully(data, size, [this](char* p, std::size_t n, std::size_t) { return ::read(fd_.get(), p, n); });
}

long long FileHandle::ReadAt(void* data, std::size_t size, ULONGLONG offset) {
  if (!fd_) return -1;
  return ReadFully(data, size, [this, offset](char* p, std::size_t n, std::size_t done) {
    return ::pread(fd_.get(), p, n, static_cast<off_t>(offset + done));
  });
}

DWORD FileHandle::Write(const void* data, std::size_t size) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  return WriteAll(fd_.get(), data, size) ? 0 : LastError();
}

DWORD FileHandle::Write2(const void* first, std::size_t firstSize, const void* second, std::size_t secondSize) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  return WriteAll2(fd_.get(), first, firstSize, second, secondSize) ? 0 : LastError();
}

DWORD FileHandle::WriteGather(const Piece* pieces, std::size_t count) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  return WriteAllGathered(fd_.get(), pieces, count) ? 0 : LastError();
}

DWORD FileHandle::SeekTo(ULONGLONG offset) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  return ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0 ? LastError() : 0;
}

bool FileHandle::Seek(long long delta) {
  return fd_ && ::lseek(fd_.get(), static_cast<off_t>(delta), SEEK_CUR) >= 0;
}

long long FileHandle::Tell() const {
  return fd_ ? static_cast<long long>(::lseek(fd_.get(), 0, SEEK_CUR)) : -1;
}

long long FileHandle::Size() const {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return -1;
  return st.st_size;
}

DWORD FileHandle::TruncateAt(ULONGLONG offset) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  return ::ftruncate(fd_.get(), static_cast<off_t>(offset)) == 0 ? 0 : LastError();
}

bool FileHandle::SetEndOfFile() {
  const long long position = Tell();
  return position >= 0 && TruncateAt(static_cast<ULONGLONG>(position)) == 0;
}

DWORD FileHandle::Sync() {
  if (!fd_) return ERROR_INVALID_HANDLE;
  return ::fsync(fd_.get()) == 0 ? 0 : LastError();
}

DWORD FileHandle::Information(FileInformation* info) const {
  if (!fd_) return ERROR_INVALID_HANDLE;
  return StatAt(fd_.get(), "", AT_EMPTY_PATH, info);
}

DWORD FileHandle::SetTimes(LONGLONG writeTime, LONGLONG accessTime) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  timespec times[2]{};
  times[0].tv_sec = static_cast<time_t>(accessTime);
  times[1].tv_sec = static_cast<time_t>(writeTime);
  return ::futimens(fd_.get(), times) == 0 ? 0 : LastError();
}

DWORD FileHandle::SetReadOnly() {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0) return ERROR_INVALID_HANDLE;
  return ::fchmod(fd_.get(), st.st_mode & 07555) == 0 ? 0 : LastError();
}

DWORD GetFileInformation(std::u16string_view path, FileInformation* info) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (HasNul(path)) return ERROR_INVALID_NAME;
  return StatAt(AT_FDCWD, ToSystem(path).c_str(), 0, info);
}

// ---------------------------------------------------------------------------
// Folder search

bool WildcardMatch(std::u16string_view mask, std::u16string_view name) {
  if (mask == u"*.*" || mask == u"*") return true;
  // Greedy matching with one backtrack point: the last "*" seen.
  std::size_t m = 0, n = 0, starM = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == u'*') {
      starM = m++;
      starN = n;
    } else if (m < mask.size() && (mask[m] == u'?' || FoldCase(mask[m]) == FoldCase(name[n]))) {
      ++m;
      ++n;
    } else if (starM != std::u16string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  // A mask ending in "." or ".*" also matches a name without an extension.
  if (m < mask.size() && name.find(u'.') == std::u16string_view::npos) {
    const std::u16string_view rest = mask.substr(m);
    if (rest == u"." || rest == u".*") return true;
  }
  return m == mask.size();
}

DWORD FindFiles(std::u16string_view folder, std::u16string_view mask, std::vector<FoundFile>* found) {
  found->clear();
  if (HasNul(folder)) return ERROR_INVALID_NAME;
  const std::string path = folder.empty() ? std::string(".") : ToSystem(folder);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : LastError();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const DWORD e = LastError();
    ::close(fd);
    return e;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::u16string wide = Utf8ToUtf16(name);
    if (!WildcardMatch(mask, wide)) continue;
    struct stat st {}, lst {};
    if (::fstatat(::dirfd(dir), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (::fstatat(::dirfd(dir), name.c_str(), &st, 0) != 0) continue;  // a dangling link
    found->push_back({std::move(wide), S_ISDIR(st.st_mode), S_ISLNK(lst.st_mode)});
  }
  ::closedir(dir);
  std::sort(found->begin(), found->end(), [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
  return found->empty() ? ERROR_FILE_NOT_FOUND : 0;
}

// ---------------------------------------------------------------------------
// Folder

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Folder::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

DWORD Folder::Open(std::u16string_view path, bool createLastLevel, Folder* out) {
  out->Close();
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (HasNul(path)) return ERROR_INVALID_NAME;
  const std::string name = ToSystem(path);
  if (createLastLevel && ::mkdir(name.c_str(), 0777) != 0 && errno != EEXIST) {
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND : LastError();
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : (errno == ENOTDIR ? ERROR_DIRECTORY : LastError());
  out->fd_ = fd;
  return 0;
}

DWORD Folder::OpenChild(std::u16string_view name, bool create, Folder* out) const {
  out->Close();
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  const std::string child = ToSystem(name);
  if (!IsPlainName(child)) return ERROR_INVALID_NAME;
  if (create && ::mkdirat(fd_, child.c_str(), 0777) != 0 && errno != EEXIST) return LastError();
  const int fd = ::openat(fd_, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return ERROR_ACCESS_DENIED;  // a symbolic link in the folder's place
    if (errno == ENOTDIR) {
      struct stat st {};
      if (::fstatat(fd_, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return ERROR_ACCESS_DENIED;
      }
      return ERROR_DIRECTORY;
    }
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND : LastError();
  }
  out->fd_ = fd;
  return 0;
}

bool Folder::Exists(std::u16string_view name) const {
  const std::string child = ToSystem(name);
  struct stat st {};
  return fd_ >= 0 && IsPlainName(child) && ::fstatat(fd_, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

DWORD Folder::CreateNewFile(std::u16string_view name, FileHandle* out) const {
  out->Close();
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  const std::string child = ToSystem(name);
  if (!IsPlainName(child)) return ERROR_INVALID_NAME;
  const int fd = ::openat(fd_, child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? ERROR_FILE_EXISTS : LastError();
  *out = FileHandle(UniqueFd(fd));
  return 0;
}

DWORD Folder::CreateUniqueFile(std::u16string_view stem, FileHandle* out, std::u16string* name) const {
  out->Close();
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random{std::random_device{}()};
  if (HasNul(stem)) return ERROR_INVALID_NAME;
  const std::string base = ToSystem(stem);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%08x%04x.tmp", static_cast<unsigned>(random()),
                  counter.fetch_add(1) & 0xFFFF);
    const std::string candidate = base + suffix;
    const int fd = ::openat(fd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *out = FileHandle(UniqueFd(fd));
      *name = Utf8ToUtf16(candidate);
      return 0;
    }
    if (errno != EEXIST) return LastError();
  }
  return ERROR_FILE_EXISTS;
}

DWORD Folder::Rename(std::u16string_view from, std::u16string_view to, bool replace) const {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  const std::string src = ToSystem(from);
  const std::string dst = ToSystem(to);
  if (!IsPlainName(src) || !IsPlainName(dst)) return ERROR_INVALID_NAME;
  if (replace) {
    // rename() replaces a link itself, never what it points at; a folder of
    // that name is refused.
    return ::renameat(fd_, src.c_str(), fd_, dst.c_str()) == 0 ? 0 : LastError();
  }
  if (::renameat2(fd_, src.c_str(), fd_, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
  if (errno != EINVAL && errno != ENOSYS) return LastError();
  // A file system without RENAME_NOREPLACE: a hard link is just as atomic.
  if (::linkat(fd_, src.c_str(), fd_, dst.c_str(), 0) != 0) {
    return errno == EEXIST ? ERROR_ALREADY_EXISTS : LastError();
  }
  ::unlinkat(fd_, src.c_str(), 0);
  return 0;
}

DWORD Folder::MayReplace(std::u16string_view name) const {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  const std::string child = ToSystem(name);
  if (!IsPlainName(child)) return ERROR_INVALID_NAME;
  struct stat st {};
  if (::fstatat(fd_, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : LastError();
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode)) return 0;
  if ((st.st_mode & S_IWUSR) == 0) return ERROR_ACCESS_DENIED;
  const int fd = ::openat(fd_, child.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return LastError();
  ::close(fd);
  return 0;
}

DWORD Folder::Remove(std::u16string_view name) const {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  const std::string child = ToSystem(name);
  if (!IsPlainName(child)) return ERROR_INVALID_NAME;
  return ::unlinkat(fd_, child.c_str(), 0) == 0 ? 0 : LastError();
}

// ---------------------------------------------------------------------------
// Descriptor-level calls
namespace {

// A path holding a NUL: errno EINVAL, as the system answers a name it
// cannot take.
bool RefusedPath(std::string_view path) {
  if (!HasNul(path)) return false;
  errno = EINVAL;
  return true;
}

// The account's database entry through the re-entrant call; false when unknown.
bool AccountOf(unsigned uid, std::string* name, std::string* home) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  if (name != nullptr && found->pw_name != nullptr) *name = found->pw_name;
  if (home != nullptr && found->pw_dir != nullptr) *home = found->pw_dir;
  return true;
}

void Fill(const struct stat& st, FileInfo* info) {
  info->folder = S_ISDIR(st.st_mode);
  info->regular = S_ISREG(st.st_mode);
  info->link = S_ISLNK(st.st_mode);
  info->owner = st.st_uid;
  info->mode = st.st_mode & 07777;
  info->size = static_cast<long long>(st.st_size);
  info->writeTimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

int OpenFlags(unsigned how) {
  int flags = O_CLOEXEC;
  flags |= (how & kOpenWrite) ? O_WRONLY : O_RDONLY;
  if (how & kOpenCreate) flags |= O_CREAT;
  if (how & kOpenExclusive) flags |= O_EXCL;
  if (how & kOpenTruncate) flags |= O_TRUNC;
  if (how & kOpenAppend) flags |= O_APPEND;
  if (how & kOpenWriteThrough) flags |= O_DSYNC;
  if (how & kOpenNoFollow) flags |= O_NOFOLLOW;
  if (how & kOpenNonBlocking) flags |= O_NONBLOCK;
  if (how & kOpenFolder) flags |= O_DIRECTORY;
  if (how & kOpenNoTerminal) flags |= O_NOCTTY;
  return flags;
}

}  // namespace

bool GetFileInfo(const std::string& path, FileInfo* info, bool followLinks) {
  if (RefusedPath(path)) return false;
  struct stat st {};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  Fill(st, info);
  return true;
}

bool GetFileInfo(int fd, FileInfo* info) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  Fill(st, info);
  return true;
}

bool GetFileInfoAt(int folderFd, const std::string& name, FileInfo* info) {
  if (RefusedPath(name)) return false;
  struct stat st {};
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  Fill(st, info);
  return true;
}

UniqueFd OpenFile(const std::string& path, unsigned how, unsigned mode) {
  if (RefusedPath(path)) return UniqueFd();
  return UniqueFd(::open(path.c_str(), OpenFlags(how), static_cast<mode_t>(mode)));
}

UniqueFd OpenFileAt(int folderFd, const std::string& name, unsigned how, unsigned mode) {
  if (RefusedPath(name)) return UniqueFd();
  return UniqueFd(::openat(folderFd, name.c_str(), OpenFlags(how), static_cast<mode_t>(mode)));
}

long ReadSome(int fd, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long ReadSomeAt(int fd, void* data, std::size_t size, long long offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool ReadExactly(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const long n = ReadSome(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long long SeekFile(int fd, long long offset, bool fromEnd) {
  return static_cast<long long>(::lseek(fd, static_cast<off_t>(offset), fromEnd ? SEEK_END : SEEK_SET));
}

long long SeekFileBy(int fd, long long delta) {
  return static_cast<long long>(::lseek(fd, static_cast<off_t>(delta), SEEK_CUR));
}

bool TruncateFile(int fd, long long size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool WriteAll2(int fd, const void* first, std::size_t firstSize, const void* second, std::size_t secondSize) {
  const FileHandle::Piece pieces[2] = {{first, firstSize}, {second, secondSize}};
  return WriteAllGathered(fd, pieces, 2);
}

bool WriteAllGathered(int fd, const FileHandle::Piece* pieces, std::size_t count) {
  // Up to kBatch pieces go to each writev (the system's limit is far above).
  constexpr std::size_t kBatch = 64;
  iovec parts[kBatch];
  while (count > 0) {
    const std::size_t batch = std::min(count, kBatch);
    for (std::size_t i = 0; i < batch; ++i) parts[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
    pieces += batch;
    count -= batch;
    iovec* at = parts;
    int left = static_cast<int>(batch);
    while (left > 0) {
      const ssize_t n = ::writev(fd, at, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      std::size_t done = static_cast<std::size_t>(n);
      while (left > 0 && done >= at->iov_len) {
        done -= at->iov_len;
        ++at;
        --left;
      }
      if (left > 0) {
        if (n == 0) return false;  // a write that takes nothing would never end
        at->iov_base = static_cast<char*>(at->iov_base) + done;
        at->iov_len -= done;
      }
    }
  }
  return true;
}

bool TryLockFile(int fd, bool shared) { return ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0; }

bool LockFile(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

UniqueFd CreateTempFile(std::string* pattern) {
  if (RefusedPath(*pattern)) return UniqueFd();
  return UniqueFd(::mkostemp(pattern->data(), O_CLOEXEC)); }

bool SyncFile(int fd) { return ::fsync(fd) == 0; }

void SyncFolder(const std::string& folder) {
  if (HasNul(folder)) return;
  const UniqueFd fd = OpenFile(folder.empty() ? std::string(".") : folder, kOpenRead | kOpenFolder);
  if (fd) ::fsync(fd.get());
}

std::vector<std::string> FolderEntries(int folderFd) {
  std::vector<std::string> names;
  UniqueFd copy(::dup(folderFd));
  if (!copy) return names;
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return names;
  (void)copy.Release();  // the folder stream owns it now
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  if (HasNul(folder)) return {};
  const UniqueFd fd = OpenFile(folder, kOpenRead | kOpenFolder);
  return fd ? FolderEntries(fd.get()) : std::vector<std::string>();
}

int RenameFile(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return EINVAL;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RenameFileNoReplace(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return EINVAL;
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int ExchangeFiles(const std::string& a, const std::string& b) {
  if (HasNul(a) || HasNul(b)) return EINVAL;
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int MakeHardLink(const std::string& existing, const std::string& link) {
  if (HasNul(existing) || HasNul(link)) return EINVAL;
  return ::link(existing.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int DeleteFile(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int RemoveFolder(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int MakeSymbolicLink(const std::string& target, const std::string& link) {
  if (HasNul(target) || HasNul(link)) return EINVAL;
  return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int DeleteAt(int folderFd, const std::string& name, bool folder) {
  if (HasNul(name)) return EINVAL;
  return ::unlinkat(folderFd, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

UniqueFd CreateNewFile(const std::string& path) {
  if (RefusedPath(path)) return UniqueFd();
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;  // a write that takes nothing would never end
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int MakeFolder(const std::string& path, unsigned mode) {
  if (HasNul(path)) return EINVAL;
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

bool MayExecute(const std::string& path) { return !HasNul(path) && ::access(path.c_str(), X_OK) == 0; }
bool MayWrite(const std::string& path) { return !HasNul(path) && ::access(path.c_str(), W_OK) == 0; }

std::string ResolvedPath(const std::string& path) {
  if (HasNul(path)) return {};
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result = resolved;
  std::free(resolved);
  return result;
}

int SetFileMode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno; }

namespace {

unsigned ReadDefaultFileMode() {
  // umask() itself would change the process-wide mask for a moment, racing
  // every thread that creates a file meanwhile; the kernel shows it instead.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6) return 0666u & ~static_cast<unsigned>(mask) & 0777u;
  }
  return 0644;
}

}  // namespace

unsigned DefaultFileMode() {
  // The kernel makes the whole status text to show the mask (a tenth of a
  // millisecond with many threads): read again at most once a second, which
  // is soon enough for a mask a process sets at its start.
  static std::atomic<std::int64_t> readAt{-1};
  static std::atomic<unsigned> mode{0644};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  const std::int64_t last = readAt.load(std::memory_order_acquire);
  if (last < 0 || now - last >= 1000) {
    mode.store(ReadDefaultFileMode(), std::memory_order_relaxed);
    readAt.store(now, std::memory_order_release);
  }
  return mode.load(std::memory_order_relaxed);
}

int ProcessId() { return static_cast<int>(::getpid()); }

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> texts;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) texts.emplace_back(*e);
  return texts;
}

unsigned EffectiveUserId() { return ::geteuid(); }
unsigned RealUserId() { return ::getuid(); }

std::string UserName(unsigned uid) {
  std::string name;
  AccountOf(uid, &name, nullptr);
  return name;
}

std::string UserHomeFolder(unsigned uid) {
  std::string home;
  AccountOf(uid, nullptr, &home);
  return home;
}

DWORD ReadRegularFile(std::u16string_view path, std::string* bytes) {
  bytes->clear();
  const std::string name = Utf16ToUtf8(path);
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Win32FromErrno(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Win32FromErrno(errno);
  if (!S_ISREG(info.st_mode)) return ERROR_ACCESS_DENIED;
  bytes->resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = ::read(fd.get(), bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const DWORD error = Win32FromErrno(errno);
      bytes->clear();
      return error;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes->resize(done);
  return ERROR_SUCCESS;
}

bool ReadSystemFile(const std::string& path, std::string* text, std::size_t limit) {
  text->clear();
  UniqueFd fd = OpenFile(path, kOpenRead | kOpenNonBlocking);
  if (!fd) return false;
  char chunk[4096];
  while (text->size() < limit) {
    const long n = ReadSome(fd.get(), chunk, std::min(sizeof chunk, limit - text->size()));
    if (n < 0) return false;
    if (n == 0) break;
    text->append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace velk
