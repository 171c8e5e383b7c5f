// Tick count from CLOCK_MONOTONIC, with a replaceable source (see tick.h).
#include "platform/win32/tick.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace {

ULONGLONG MonotonicTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

std::atomic<velk::TickSource> g_source{&MonotonicTick};

}  // namespace

ULONGLONG GetTickCount64() { return g_source.load(std::memory_order_acquire)(); }

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD ms) {
  constexpr DWORD kInfinite = 0xFFFFFFFF;
  if (ms == kInfinite) {
    for (;;) {
      timespec day{86400, 0};
      nanosleep(&day, nullptr);
    }
  }
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

namespace velk {

void SetTickSource(TickSource source) {
  g_source.store(source != nullptr ? source : &MonotonicTick, std::memory_order_release);
}

void ResetTickSource() { g_source.store(&MonotonicTick, std::memory_order_release); }

}  // namespace velk
