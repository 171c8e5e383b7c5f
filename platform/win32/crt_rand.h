// The C runtime's pseudo-random generator as Windows programs know it: a
// linear congruential generator per thread (seed * 214013 + 2531011, result
// bits 16 to 30), so a sequence seeded with a given value gives the same
// numbers here as on the original platform. A thread that never seeds starts
// from 1, as the runtime does.
//
// Named CrtSrand/CrtRand so that they never stand in for the C library's own
// srand/rand. Thread-safety: each thread has its own state; no locks.
#pragma once

#include "platform/win32/types.h"

namespace velk {

inline constexpr int kCrtRandMax = 32767;

// Sets the calling thread's seed.
void CrtSrand(UINT seed);
// The next value of the calling thread's sequence, 0 to kCrtRandMax.
int CrtRand();

}  // namespace velk
