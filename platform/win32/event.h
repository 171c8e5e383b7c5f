// Windows-like event objects on Linux eventfd.
//
// An Event is manual-reset (stays set until Reset, releasing every waiter) or
// auto-reset (a successful wait resets it, so each Set releases one waiter;
// setting an event that is already set changes nothing). Wait gives
// WAIT_OBJECT_0 or WAIT_TIMEOUT, WAIT_FAILED with the thread's last error set
// on a failed wait. Fd() is readable exactly while the event is set, so a
// poll()/select() loop can include it beside its sockets (the TCP client's
// abort event, the service's stop event); a loop that sees an auto-reset event
// readable calls Wait(0) to take (and so reset) it.
//
// The creator owns the event and must keep it alive while other threads use
// it; Set, Reset, Wait and WaitForEvents may be called from any thread at once.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

namespace velk {

class Event {
 public:
  // When the kernel refuses the eventfd (no descriptors left), Valid() is
  // false and every wait fails with the last error set.
  Event(bool manualReset, bool initialState);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Valid() const { return fd_ >= 0; }
  bool ManualReset() const { return manualReset_; }
  // The descriptor to poll for POLLIN; owned by the event.
  int Fd() const { return fd_; }

  bool Set();
  bool Reset();
  // Waits up to timeoutMs milliseconds (INFINITE: no limit; 0: a test).
  DWORD Wait(DWORD timeoutMs);
  // True while set, without taking an auto-reset event.
  bool IsSet() const;

 private:
  friend DWORD WaitForEvents(Event* const* events, std::size_t count, DWORD timeoutMs);
  // Takes the set state of an auto-reset event; false when another waiter got it first.
  bool TryTake();

  int fd_;
  bool manualReset_;
};

// Waits until one of count events is set (WaitForMultipleObjects with
// bWaitAll FALSE): WAIT_OBJECT_0 + the lowest index of a set event (an
// auto-reset one is taken), WAIT_TIMEOUT, or WAIT_FAILED (count 0 or above
// MAXIMUM_WAIT_OBJECTS, a null or invalid event).
DWORD WaitForEvents(Event* const* events, std::size_t count, DWORD timeoutMs);

}  // namespace velk
