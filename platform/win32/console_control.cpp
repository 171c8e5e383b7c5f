#include "platform/win32/console_control.h"

#include <pthread.h>
#include <signal.h>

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

}  // namespace velk
