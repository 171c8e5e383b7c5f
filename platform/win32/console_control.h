// The service's console control (SetConsoleCtrlHandler's part that the
// service uses): the stop requests the system sends a program, SIGTERM and
// SIGINT, taken by one thread that waits for them instead of by a handler.
#pragma once

namespace velk {

// Blocks the stop signals on the calling thread and on every thread it
// starts from then on, and ignores SIGPIPE (a peer gone is a failed write,
// not the end of the process). Called first thing, before any thread starts.
void BlockStopSignals();
// Waits until a stop signal arrives (the signals must be blocked).
void WaitForStopSignal();
// Waits at most this many seconds for a stop signal (the signals must be
// blocked): true when one arrived, false when the time ran out.
bool WaitForStopSignal(long seconds);

}  // namespace velk
