#include "platform/win32/console_control.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace velk {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void WaitForStopSignal() {
  const sigset_t set = StopSignals();
  int signalNumber = 0;
  while (sigwait(&set, &signalNumber) != 0) {
  }
}

bool WaitForStopSignal(long seconds) {
  const sigset_t set = StopSignals();
  const timespec interval{static_cast<time_t>(seconds), 0};
  for (;;) {
    if (sigtimedwait(&set, nullptr, &interval) >= 0) return true;
    if (errno == EAGAIN) return false;
  }
}

}  // namespace velk
