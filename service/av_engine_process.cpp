#include "service/av_engine_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/win32/tick.h"

namespace AvEngine {

namespace {
constexpr DWORD kPollMs = 20;
}

CEngineProcess::~CEngineProcess() {
  if (started_) Terminate();
}

DWORD CEngineProcess::Start(const velk::ChildOptions& options) {
  if (started_) Terminate();
  const DWORD error = child_.Start(options);
  started_ = error == 0;
  return error;
}

bool CEngineProcess::ExitCode(DWORD* code) {
  if (!started_) return false;
  siginfo_t info{};
  // WNOWAIT: the program stays a zombie, so its pid cannot be reused before
  // Reap, and ChildProcess reaps it as usual.
  if (waitid(P_PID, static_cast<id_t>(child_.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  if (info.si_pid == 0) {
    *code = kStillActive;
  } else {
    *code = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status) : 128 + static_cast<DWORD>(info.si_status);
  }
  return true;
}

bool CEngineProcess::WaitFor(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    DWORD code = 0;
    if (!ExitCode(&code) || code != kStillActive) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(kPollMs);
  }
}

void CEngineProcess::Terminate() {
  if (!started_) return;
  DWORD code = 0;
  if (ExitCode(&code) && code == kStillActive) kill(-child_.Pid(), SIGKILL);
  Reap();
}

void CEngineProcess::Reap() {
  if (!started_) return;
  DWORD code = 0;
  child_.Wait(&code);
  started_ = false;
}

}  // namespace AvEngine
