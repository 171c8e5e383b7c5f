// Thread and process ids, thread priorities (see thread.h).
#include "platform/win32/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/win32/errors.h"

// Not cached per thread: a forked child's thread has a new id.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL SetCurrentThreadPriority(int priority) {
  constexpr int kNiceStepsPerLevel = 5;
  priority = std::clamp(priority, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST);
  // Linux keeps a nice value per thread; the process's is its main thread's.
  errno = 0;
  const int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (processNice == -1 && errno != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  const int nice = std::clamp(processNice - priority * kNiceStepsPerLevel, -20, 19);
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}
