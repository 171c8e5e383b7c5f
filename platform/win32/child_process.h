// Child processes started from an argument vector (no shell), the way the
// service runs its outside programs.
//
// A child gets its own process group (so that its own children end with it),
// standard input from /dev/null (a program that prompts reads end of input
// instead of waiting for ever), standard output and error either into one
// pipe that the caller reads or to /dev/null, and no other inherited
// descriptor of ours. The working folder, a nice increment and a processor
// mask are applied as asked.
//
// Every started child is listed process-wide until it has been reaped, so that
// TerminateAllChildren can end them all when the service stops; from then on
// Start refuses new children (ERROR_OPERATION_ABORTED).
//
// A ChildProcess belongs to one thread; its destructor reaps a child that was
// not waited for. TerminateAllChildren may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32/types.h"

namespace velk {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::string workingFolder;      // empty: ours
  int niceIncrement = 0;          // 0..19
  ULONGLONG affinityMask = ~0ULL; // processors, ANDed with ours; all bits: no change
  bool captureOutput = false;     // stdout and stderr into ReadOutput
  bool useEnvironment = false;    // true: environment below instead of ours
  std::vector<std::string> environment;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // 0 when the child runs, else a Win32 error (ERROR_FILE_NOT_FOUND for a
  // program that is not there, ...).
  DWORD Start(const ChildOptions& options);
  // Reads up to size bytes of the child's output: the count, 0 once the
  // output is closed, -1 on a failure.
  long ReadOutput(char* buffer, std::size_t size);
  // Waits without limit for the child to end and reaps it; false when no child
  // runs. The exit code is the program's, or 128 + the signal that ended it.
  bool Wait(DWORD* exitCode);
  // Waits at most ms milliseconds for the child to end, without reaping it:
  // true once it has ended, false while it still runs (or none was started).
  bool WaitForEnd(DWORD ms);
  // GetExitCodeProcess: the exit code once the child has ended (it stays
  // unreaped, its pid ours, until Wait), 259 (STILL_ACTIVE) while it runs;
  // false when no child was started or the system cannot tell.
  bool GetExitCode(DWORD* code);
  // Ends the child and everything it started (its process group) at once
  // (TerminateProcess); the caller still reaps it.
  void Terminate();
  pid_t Pid() const { return pid_; }

 private:
  void CloseOutput();

  pid_t pid_ = -1;
  int outputFd_ = -1;
};

// The program file to start for name: folder/name when that is an executable
// file (folder empty: skipped), else the first executable name in a folder of
// $PATH, else folder/name, whose start then fails with ERROR_FILE_NOT_FOUND.
std::string FindProgram(const std::string& folder, const std::string& name);

// Sends SIGTERM to every listed child's process group, and SIGKILL to the
// groups of all listed children once graceMs have passed with one of them
// still running; returns as soon as every listed child has ended (reaped or
// not). Refuses new children from then on.
void TerminateAllChildren(DWORD graceMs);
// Allows new children again (after TerminateAllChildren; for tests).
void AllowChildren();
// How many children are listed (started and not yet reaped).
std::size_t RunningChildCount();

}  // namespace velk
