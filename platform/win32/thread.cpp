// Thread and process ids (see thread.h).
#include "platform/win32/thread.h"

#include <unistd.h>

// Not cached per thread: a forked child's thread has a new id.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
