// The process's own limits that a server fits to its load (the part of
// SetHandleInformation / _setmaxstdio a program uses): how many descriptors it
// may hold open. Called at start-up, before the threads that use them.
#pragma once

namespace velk {

// Raises the soft limit of open descriptors to wanted, never past the hard
// limit and never lowering it; a limit that cannot be raised stays as it is
// (running short later is the caller's to handle).
void RaiseOpenFileLimit(unsigned long long wanted);

}  // namespace velk
