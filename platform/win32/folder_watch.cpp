// Folder change notification with inotify (see folder_watch.h).
#include "platform/win32/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32/errors.h"

namespace velk {

FolderWatch::~FolderWatch() = default;

bool FolderWatch::Open(const std::string& folder) {
  fd_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_) {
    SetLastErrorFromErrno();
    return false;
  }
  if (inotify_add_watch(fd_.get(), folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB) < 0) {
    SetLastErrorFromErrno();
    fd_.Reset();
    return false;
  }
  return true;
}

FolderWatch::Result FolderWatch::Wait(Event& stop, DWORD timeoutMs) {
  if (!fd_ || !stop.Valid()) return Result::kFailed;
  pollfd fds[2] = {{stop.Fd(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
  const int timeout = timeoutMs == INFINITE ? -1 : static_cast<int>(timeoutMs);
  int n;
  while ((n = poll(fds, 2, timeout)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    SetLastErrorFromErrno();
    return Result::kFailed;
  }
  if (n == 0) return Result::kTimeout;
  if (fds[0].revents != 0) return Result::kStopped;
  alignas(inotify_event) char buffer[4096];
  while (read(fd_.get(), buffer, sizeof(buffer)) > 0) {
  }
  return Result::kChanged;
}

}  // namespace velk
