// Processes that are not our children, named by a pid another run of the
// program wrote down: whether the pid still names the same process (its
// start time), what it runs, its parent, and ending it. Also whether a
// loopback TCP port is taken by another listener.
//
// A pid alone may name a new process once the old one has been reaped: a
// caller keeps the start time beside the pid and checks both before it
// signals anything.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace velk {

// The start time of the process pid (clock ticks after boot), 0 when no
// process has that pid or it has ended (a zombie counts as ended).
unsigned long long ProcessStartTime(pid_t pid);
// Its parent's pid, -1 when unknown.
pid_t ParentProcessId(pid_t pid);
// Its program (the resolved path of its executable, "" when unknown: another
// account's) and its arguments.
std::string ProcessProgram(pid_t pid);
std::vector<std::string> ProcessArguments(pid_t pid);
// Our own pid.
pid_t OwnProcessId();
// Asks the process to end (SIGTERM), waits up to ms for it to be gone, then
// ends it at once (SIGKILL) and waits as long again. true once it is gone.
bool EndOtherProcess(pid_t pid, DWORD ms);
// True when a listener holds 127.0.0.1:port (a bind with address reuse, as
// servers do, fails with "address in use").
bool LoopbackPortTaken(USHORT port);

}  // namespace velk
