// Change notification on one folder (not its sub-folders), for the service's
// settings watcher: a file in the folder was written and closed, moved in,
// created or had its times changed.
//
// A notification says only that something changed; the caller looks at the
// file it cares about. Owned by one thread; the stop event may be set from
// any thread.
#pragma once

#include "platform/win32/unique_fd.h"

#include <string>

#include "platform/win32/event.h"
#include "platform/win32/types.h"

namespace velk {

class FolderWatch {
 public:
  enum class Result { kChanged, kStopped, kTimeout, kFailed };

  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Starts watching folder; false (with the last error set) when that fails.
  bool Open(const std::string& folder);
  // Waits up to timeoutMs for a change or for stop; a change is taken (the
  // pending notifications are read) before kChanged is answered.
  Result Wait(Event& stop, DWORD timeoutMs);

 private:
  UniqueFd fd_;
};

}  // namespace velk
