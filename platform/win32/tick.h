// The millisecond tick count and Sleep.
//
// GetTickCount is the 32-bit millisecond count since an unspecified start
// (CLOCK_MONOTONIC here), wrapping to 0 after about 49.7 days as Windows' does;
// callers measure intervals as unsigned 32-bit differences, which stay right
// across the wrap. GetTickCount64 is the same count without the wrap.
//
// Tests can replace the clock process-wide with SetTickSource (a function
// returning the 64-bit tick; GetTickCount takes its low 32 bits) and go back
// to the real one with ResetTickSource. Changing the source is meant for a
// test's own thread while no other thread reads the tick; reading it is
// thread-safe.
#pragma once

#include "platform/win32/types.h"

DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Suspends the calling thread for at least ms milliseconds (INFINITE: for good).
void Sleep(DWORD ms);

namespace velk {

using TickSource = ULONGLONG (*)();
void SetTickSource(TickSource source);
void ResetTickSource();

}  // namespace velk
