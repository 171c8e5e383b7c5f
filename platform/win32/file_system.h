// Files and folders with the Windows semantics the zip objects rely on, and
// Win32 error numbers for every failure:
// - FileHandle: one open file, either shared for reading (a shared advisory
//   lock, as FILE_SHARE_READ) or created/truncated for writing without
//   sharing (an exclusive lock); never a folder or a device.
// - FindFiles: the entries of one folder that a Windows wildcard mask
//   matches, as FindFirstFile / FindNextFile list them ("." and ".." left out).
// - Folder: a folder held open, below which names are resolved one level at a
//   time without following symbolic links, so that nothing created, renamed
//   or looked up through it can land outside it, whatever a planted link
//   points at.
//
// Paths and names are UTF-16 and reach the system as UTF-8. Times are whole
// seconds since 1 January 1970 UTC. Every function is thread-safe; a handle
// belongs to one caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

namespace velk {

struct FileInformation {
  DWORD attributes = 0;  // FILE_ATTRIBUTE_*: directory, archive, read-only when the owner may not write
  ULONGLONG size = 0;
  LONGLONG writeTime = 0;
  LONGLONG accessTime = 0;
  LONGLONG creationTime = 0;  // the birth time where the file system keeps one, else the write time
};

class FileHandle {
 public:
  enum class Access {
    kReadShared,   // read an existing regular file; others may read it too
    kCreateWrite,  // write; create or truncate (CREATE_ALWAYS), no sharing
  };

  FileHandle() = default;
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;

  // 0 or the Win32 error (a folder or any other non-regular file gives
  // ERROR_ACCESS_DENIED, a file another caller holds without sharing
  // ERROR_SHARING_VIOLATION).
  DWORD Open(std::u16string_view path, Access access);
  bool is_open() const { return fd_ >= 0; }
  void Close();

  // Reads up to size bytes at the position; the count (0 at the end), or -1.
  long long Read(void* data, std::size_t size);
  // Reads up to size bytes at offset without moving the position; as Read.
  long long ReadAt(void* data, std::size_t size, ULONGLONG offset);
  // Writes every byte; 0 or the Win32 error.
  DWORD Write(const void* data, std::size_t size);
  // Sets the position from the start; 0 or the Win32 error.
  DWORD SeekTo(ULONGLONG offset);
  // The position, or -1.
  long long Tell() const;
  // The size, or -1.
  long long Size() const;
  // Cuts the file at offset; 0 or the Win32 error.
  DWORD TruncateAt(ULONGLONG offset);
  DWORD Information(FileInformation* info) const;
  // Sets the write and access times (a file system keeps its own creation
  // time); 0 or the Win32 error.
  DWORD SetTimes(LONGLONG writeTime, LONGLONG accessTime);
  // Takes the write permission away (FILE_ATTRIBUTE_READONLY); 0 or the error.
  DWORD SetReadOnly();

 private:
  friend class Folder;
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The information of the file or folder at path (following links); 0 or the
// Win32 error.
DWORD GetFileInformation(std::u16string_view path, FileInformation* info);

struct FoundFile {
  std::u16string name;
  bool folder = false;  // a folder, or a link to one
  bool link = false;    // a symbolic link (to a file or a folder)
};

// The Windows wildcard rules of the file search: "*" any run of characters,
// "?" one character, compared without regard to case; "*.*" matches every
// name, also one without a dot.
bool WildcardMatch(std::u16string_view mask, std::u16string_view name);

// The entries of folder whose names mask matches, sorted by name (the order
// an NTFS search returns); "." and ".." never. 0 or the Win32 error.
DWORD FindFiles(std::u16string_view folder, std::u16string_view mask, std::vector<FoundFile>* found);

class Folder {
 public:
  Folder() = default;
  ~Folder() { Close(); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Folder& operator=(Folder&& o) noexcept;

  // Opens the folder at path, creating its last level (only) when
  // createLastLevel is set and it is missing. The path itself is the
  // caller's and may pass through links. 0 or the Win32 error.
  static DWORD Open(std::u16string_view path, bool createLastLevel, Folder* out);
  bool is_open() const { return fd_ >= 0; }
  void Close();

  // The subfolder name (one level, no separators), created when missing and
  // create is set. A link in its place is refused (ERROR_ACCESS_DENIED), as is
  // a file (ERROR_DIRECTORY). 0 or the Win32 error.
  DWORD OpenChild(std::u16string_view name, bool create, Folder* out) const;
  // Whether anything (a link included) has this name here.
  bool Exists(std::u16string_view name) const;
  // A new file (owner read and write, less the umask) named stem plus a
  // unique suffix; *name receives the name. 0 or the Win32 error.
  DWORD CreateUniqueFile(std::u16string_view stem, FileHandle* out, std::u16string* name) const;
  // Renames from to to within this folder, replacing a file (or link) of that
  // name when replace is set, else failing with ERROR_ALREADY_EXISTS. 0 or
  // the Win32 error.
  DWORD Rename(std::u16string_view from, std::u16string_view to, bool replace) const;
  // Removes the file (not folder) name; 0 or the Win32 error.
  DWORD Remove(std::u16string_view name) const;

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velk
