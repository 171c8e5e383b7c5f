// Plain questions to the file system and the account database, for the
// components that must not call the system themselves: what is at a path,
// making a folder, and who the process runs as. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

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

// The process's effective and real user ids.
unsigned EffectiveUserId();
unsigned RealUserId();
// An account's name and home folder; empty when the account is unknown.
std::string UserName(unsigned uid);
std::string UserHomeFolder(unsigned uid);

}  // namespace velk
