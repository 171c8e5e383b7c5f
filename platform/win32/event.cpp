// Windows-like events on eventfd (see event.h).
#include "platform/win32/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/win32/errors.h"

namespace velk {
namespace {

std::int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until deadline for poll(): -1 for no limit.
int Remaining(DWORD timeoutMs, std::int64_t deadline) {
  if (timeoutMs == INFINITE) return -1;
  const std::int64_t left = deadline - NowMs();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);  // a longer wait simply polls again
}

// poll() on the descriptors, retried on EINTR. Returns the number ready, 0 on
// time-out, -1 on failure.
int PollUntil(pollfd* fds, std::size_t count, DWORD timeoutMs, std::int64_t deadline) {
  for (;;) {
    for (std::size_t i = 0; i < count; ++i) fds[i].revents = 0;
    const int n = poll(fds, count, Remaining(timeoutMs, deadline));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

Event::Event(bool manualReset, bool initialState)
    : fd_(eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), manualReset_(manualReset) {}

Event::~Event() {
  if (fd_ >= 0) close(fd_);
}

bool Event::Set() {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const std::uint64_t one = 1;
  // EAGAIN only when the counter is about to overflow: the event is set anyway.
  if (write(fd_, &one, sizeof one) < 0 && errno != EAGAIN) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool Event::Reset() {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::uint64_t value = 0;
  // Reading empties the counter; EAGAIN means it was not set.
  if (read(fd_, &value, sizeof value) < 0 && errno != EAGAIN) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool Event::IsSet() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool Event::TryTake() {
  std::uint64_t value = 0;
  return read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

DWORD Event::Wait(DWORD timeoutMs) {
  Event* self = this;
  return WaitForEvents(&self, 1, timeoutMs);
}

DWORD WaitForEvents(Event* const* events, std::size_t count, DWORD timeoutMs) {
  if (events == nullptr || count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  pollfd fds[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < count; ++i) {
    if (events[i] == nullptr || !events[i]->Valid()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    fds[i] = pollfd{events[i]->Fd(), POLLIN, 0};
  }
  const std::int64_t deadline = timeoutMs == INFINITE ? 0 : NowMs() + timeoutMs;
  for (;;) {
    const int n = PollUntil(fds, count, timeoutMs, deadline);
    if (n < 0) {
      SetLastErrorFromErrno();
      return WAIT_FAILED;
    }
    if (n == 0) {
      if (Remaining(timeoutMs, deadline) == 0) return WAIT_TIMEOUT;
      continue;  // a wait longer than one poll() can take
    }
    for (std::size_t i = 0; i < count; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      // An auto-reset event seen set may have been taken by another waiter
      // meanwhile; then look at the others and wait again for the time left.
      if (events[i]->ManualReset() || events[i]->TryTake()) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    }
    if (timeoutMs != INFINITE && Remaining(timeoutMs, deadline) == 0) return WAIT_TIMEOUT;
  }
}

}  // namespace velk
