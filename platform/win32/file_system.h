// The file system and the account database for the components, which do not
// call the system themselves: opening files and folders (close-on-exec, as
// every descriptor of ours), reading, writing, seeking and syncing, what is
// at a path, folder listings, renames and deletions, making folders, and who
// the process runs as. Failures answer false, -1 or the errno as each says
// (the caller maps errno to Win32 through platform/win32/errors.h).
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32/unique_fd.h"

namespace velk {

struct FileInfo {
  bool folder = false;
  bool regular = false;
  bool link = false;          // only when asked without following links
  unsigned owner = 0;         // user id
  unsigned mode = 0;          // permission bits (07777)
  long long size = 0;
  long long writeTimeNs = 0;  // last write, nanoseconds since 1970
};

// What is at path (the link itself when followLinks is false); false when
// nothing can be examined there (errno says why).
bool GetFileInfo(const std::string& path, FileInfo* info, bool followLinks = true);
// What an open descriptor is.
bool GetFileInfo(int fd, FileInfo* info);
// What the entry name of an open folder is (a link itself, not followed).
bool GetFileInfoAt(int folderFd, const std::string& name, FileInfo* info);

// How OpenFile opens (CreateFile's choices); combine with |.
enum FileOpen : unsigned {
  kOpenRead = 0,              // reading only
  kOpenWrite = 1u << 0,       // writing only
  kOpenCreate = 1u << 1,      // create when missing, with the given mode
  kOpenExclusive = 1u << 2,   // with kOpenCreate: fail when the name is taken
  kOpenTruncate = 1u << 3,    // cut an existing file to nothing
  kOpenAppend = 1u << 4,      // every write goes to the end
  kOpenWriteThrough = 1u << 5,  // each write reaches the disk before it returns
  kOpenNoFollow = 1u << 6,    // a link as the last element is refused (ELOOP)
  kOpenNonBlocking = 1u << 7,  // so that a FIFO cannot stall the open
  kOpenFolder = 1u << 8,      // a folder, for the *At calls and SyncFolder
  kOpenNoTerminal = 1u << 9,  // a terminal never becomes the controlling one
};
// Opens path; empty with errno set when it cannot be opened.
UniqueFd OpenFile(const std::string& path, unsigned how, unsigned mode = 0644);
// Opens the entry name of an open folder.
UniqueFd OpenFileAt(int folderFd, const std::string& name, unsigned how, unsigned mode = 0644);

// One read (interrupted reads retried): the count, 0 at the end, -1 on a failure.
long ReadSome(int fd, void* data, std::size_t size);
// One read at offset, the position untouched (interrupted reads retried).
long ReadSomeAt(int fd, void* data, std::size_t size, long long offset);
// Exactly size bytes from the current position; false when fewer came.
bool ReadExactly(int fd, void* data, std::size_t size);
// Moves to offset from the start (fromEnd: from the end); the new position or -1.
long long SeekFile(int fd, long long offset, bool fromEnd = false);
// Moves by delta from the current position; the new position or -1.
long long SeekFileBy(int fd, long long delta);
// Cuts (or extends) the file to size bytes; false with errno on a failure.
bool TruncateFile(int fd, long long size);
// Writes first and then second in one call where the system allows (every
// byte, short writes retried); false with errno on a failure.
bool WriteAll2(int fd, const void* first, std::size_t firstSize, const void* second, std::size_t secondSize);
// Takes the whole-file advisory lock without waiting (LockFileEx with
// LOCKFILE_FAIL_IMMEDIATELY): shared for readers, else exclusive. Every
// "no sharing" open of ours takes the exclusive one.
bool TryLockFile(int fd, bool shared);
// Waits for the exclusive whole-file lock (interrupted waits retried).
bool LockFile(int fd);
// A new file named by pattern, whose last six characters ("XXXXXX") are
// replaced to make a name that is free; the name in *pattern.
UniqueFd CreateTempFile(std::string* pattern);
// Flushes the file's data and metadata to disk; false with errno on a failure.
bool SyncFile(int fd);
// Flushes a folder's entries (after a rename into it); failures are let be.
void SyncFolder(const std::string& folder);

// The entry names of an open folder, "." and ".." left out (read whole first,
// so that entries may be deleted while the caller goes through them).
std::vector<std::string> FolderEntries(int folderFd);
// The same for a folder by path; empty when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);

// Renames (replacing an existing target) and deletes: 0 or the errno.
int RenameFile(const std::string& from, const std::string& to);
// Renames only when nothing has the target name (EEXIST otherwise); EINVAL
// or ENOSYS where the file system cannot tell atomically.
int RenameFileNoReplace(const std::string& from, const std::string& to);
// Gives the file at existing a second name: 0 or the errno.
int MakeHardLink(const std::string& existing, const std::string& link);
int DeleteFile(const std::string& path);
int RemoveFolder(const std::string& path);  // an empty folder
// Deletes the entry name of an open folder (folder: an empty folder).
int DeleteAt(int folderFd, const std::string& name, bool folder = false);
// Makes link a symbolic link to target: 0 or the errno.
int MakeSymbolicLink(const std::string& target, const std::string& link);

// Creates a new file for writing, readable and writable by the owner only
// (mode 0600), refusing a name that is taken or a link; empty with errno set
// when it cannot be made.
UniqueFd CreateNewFile(const std::string& path);

// Writes every byte to fd (retrying short and interrupted writes); false with
// errno set on a failure.
bool WriteAll(int fd, const void* data, std::size_t size);

// Makes one folder with the permission bits mode: 0, or the errno of the
// failure (EEXIST when something is there already).
int MakeFolder(const std::string& path, unsigned mode);

// Whether the process may execute or write the file at path (access()).
bool MayExecute(const std::string& path);
bool MayWrite(const std::string& path);
// The absolute path with every link resolved; empty when it cannot be.
std::string ResolvedPath(const std::string& path);
// Sets an open file's permission bits; 0 or the errno.
int SetFileMode(int fd, unsigned mode);

// The process's id and its environment ("NAME=value" texts).
int ProcessId();
std::vector<std::string> ProcessEnvironment();

// The process's effective and real user ids.
unsigned EffectiveUserId();
unsigned RealUserId();
// An account's name and home folder; empty when the account is unknown.
std::string UserName(unsigned uid);
std::string UserHomeFolder(unsigned uid);

}  // namespace velk
