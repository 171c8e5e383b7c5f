// Thread and process ids as the Win32 calls give them, and the calling
// thread's scheduling priority.
//
// GetCurrentThreadId is the kernel thread id (gettid), unique among the
// threads alive in the system and stable for the thread's life; the temporary
// file names of uploads and the day logs show it. All calls are thread-safe.
#pragma once

#include "platform/win32/types.h"

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// Win32 priority levels of a thread within its process.
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;

// Sets the calling thread's priority relative to the process's: each level
// is 5 nice steps from the process's own nice value (below normal = +5).
// Levels outside -2..2 are clamped. FALSE with the last error set when the
// system refuses (raising a priority needs the privilege to do so).
BOOL SetCurrentThreadPriority(int priority);
