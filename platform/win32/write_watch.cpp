#include "platform/win32/write_watch.h"

#include <signal.h>
#include <sys/mman.h>

#include <csignal>

namespace velk {
namespace {

// The region watched on this thread: a write into it lands in OnWriteFault,
// on the writing thread, which notes it and lets it through.
struct WatchedRegion {
  char* begin = nullptr;
  char* end = nullptr;
  volatile std::sig_atomic_t written = 0;
};
thread_local WatchedRegion watched;
struct sigaction previousAction;

void OnWriteFault(int signal, siginfo_t* info, void* context) {
  WatchedRegion& region = watched;
  char* at = static_cast<char*>(info->si_addr);
  if (region.begin && at >= region.begin && at < region.end && !region.written &&
      ::mprotect(region.begin, static_cast<std::size_t>(region.end - region.begin), PROT_READ | PROT_WRITE) == 0) {
    region.written = 1;
    return;  // the write is made again, now allowed
  }
  // Any other fault goes where it went before.
  if (previousAction.sa_flags & SA_SIGINFO) {
    if (previousAction.sa_sigaction) {
      previousAction.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    previousAction.sa_handler(signal);
    return;
  }
  ::sigaction(SIGSEGV, &previousAction, nullptr);  // the fault repeats and ends the process as it would have
}

bool InstallWriteFaultHandler() {
  static bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = OnWriteFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGSEGV, &action, &previousAction) == 0;
  }();
  return installed;
}

}  // namespace

void* MapRegion(std::size_t bytes) {
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

void UnmapRegion(void* region, std::size_t bytes) {
  if (region) ::munmap(region, bytes);
}

bool WatchRegionWrites(void* region, std::size_t bytes) {
  if (!region || !InstallWriteFaultHandler()) return false;
  WatchedRegion& current = watched;
  if (current.begin && current.begin != region) return false;  // one region a thread
  current.begin = nullptr;
  if (::mprotect(region, bytes, PROT_READ) != 0) return false;
  current.end = static_cast<char*>(region) + bytes;
  current.written = 0;
  current.begin = static_cast<char*>(region);
  return true;
}

bool RegionWritten(const void* region) {
  const WatchedRegion& current = watched;
  return !region || current.begin != region || current.written;
}

void EndRegionWatch(const void* region) {
  WatchedRegion& current = watched;
  if (current.begin && current.begin == region) {
    current.begin = current.end = nullptr;
    current.written = 0;
  }
}

}  // namespace velk
