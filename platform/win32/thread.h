// Thread and process ids as the Win32 calls give them.
//
// GetCurrentThreadId is the kernel thread id (gettid), unique among the
// threads alive in the system and stable for the thread's life; the temporary
// file names of uploads and the day logs show it. Both calls are thread-safe.
#pragma once

#include "platform/win32/types.h"

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
