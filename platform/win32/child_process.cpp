// Child processes with posix_spawn (see child_process.h).
#include "platform/win32/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "platform/win32/errors.h"

extern char** environ;

namespace velk {
namespace {

// Children started and not yet reaped. A listed pid cannot be reused by the
// system, since the child is reaped only after it leaves the list.
struct ChildList {
  std::mutex lock;
  std::set<pid_t> pids;
  bool refusing = false;
};

ChildList& Children() {
  static ChildList* list = new ChildList();  // outlives every thread
  return *list;
}

void ApplyAffinity(pid_t pid, ULONGLONG mask) {
  if (mask == ~0ULL) return;
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof(own), &own) != 0) return;
  cpu_set_t wanted;
  CPU_ZERO(&wanted);
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1ULL && CPU_ISSET(cpu, &own)) CPU_SET(cpu, &wanted);
  }
  if (CPU_COUNT(&wanted) > 0) sched_setaffinity(pid, sizeof(wanted), &wanted);
}

}  // namespace

ChildProcess::~ChildProcess() {
  CloseOutput();
  if (pid_ > 0) Wait(nullptr);
}

void ChildProcess::CloseOutput() {
  if (outputFd_ >= 0) close(outputFd_);
  outputFd_ = -1;
}

DWORD ChildProcess::Start(const ChildOptions& options) {
  if (pid_ > 0 || options.argv.empty()) return ERROR_INVALID_PARAMETER;
  int pipeFds[2] = {-1, -1};
  if (options.captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) return Win32FromErrno(errno);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Sockets and files of the service stay with the service.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!options.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.useEnvironment) {
    for (const auto& entry : options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  int error = 0;
  pid_t pid = -1;
  {
    // Listing under the same lock as the refusal flag: a child started while
    // the service stops is either refused or ended with the others.
    ChildList& list = Children();
    std::lock_guard<std::mutex> guard(list.lock);
    if (list.refusing) {
      error = ECANCELED;
    } else {
      error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(),
                          options.useEnvironment ? envp.data() : environ);
      if (error == 0) list.pids.insert(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (error != 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    return error == ECANCELED ? ERROR_OPERATION_ABORTED : Win32FromErrno(error);
  }
  pid_ = pid;
  outputFd_ = pipeFds[0];
  if (options.niceIncrement > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(pid), options.niceIncrement);
  ApplyAffinity(pid, options.affinityMask);
  return ERROR_SUCCESS;
}

bool ChildProcess::GetExitCode(DWORD* code) {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT: the program stays a zombie, so its pid cannot be reused before Wait.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  if (info.si_pid == 0) {
    *code = 259;  // STILL_ACTIVE
  } else {
    *code = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status) : 128 + static_cast<DWORD>(info.si_status);
  }
  return true;
}

bool ChildProcess::WaitForEnd(DWORD ms) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A pid descriptor becomes readable when the child ends; where the system
  // has none, the state is looked at every few milliseconds.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    DWORD code = 0;
    if (!GetExitCode(&code)) break;
    if (code != 259) {
      if (pidFd >= 0) close(pidFd);
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidFd >= 0) {
      pollfd p{pidFd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
  if (pidFd >= 0) close(pidFd);
  // Ended exactly at the limit counts as ended.
  DWORD code = 0;
  return GetExitCode(&code) && code != 259;
}

void ChildProcess::Terminate() {
  if (pid_ > 0) kill(-pid_, SIGKILL);
}

long ChildProcess::ReadOutput(char* buffer, std::size_t size) {
  if (outputFd_ < 0) return 0;
  for (;;) {
    const ssize_t n = read(outputFd_, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool ChildProcess::Wait(DWORD* exitCode) {
  if (pid_ <= 0) return false;
  CloseOutput();
  // Wait for the end without reaping, leave the list, then reap: the pid stays
  // ours while it is listed.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    ChildList& list = Children();
    std::lock_guard<std::mutex> guard(list.lock);
    list.pids.erase(pid_);
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (exitCode != nullptr) {
    if (WIFEXITED(status)) {
      *exitCode = static_cast<DWORD>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      *exitCode = 128 + static_cast<DWORD>(WTERMSIG(status));
    } else {
      *exitCode = 0;
    }
  }
  return true;
}

void TerminateAllChildren(DWORD graceMs) {
  ChildList& list = Children();
  {
    std::lock_guard<std::mutex> guard(list.lock);
    list.refusing = true;
    for (pid_t pid : list.pids) kill(-pid, SIGTERM);
  }
  // A child that has ended counts as gone although it is still listed: its
  // owner reaps it later, often only after this returns (the scan engine's
  // clamd is reaped when the engine unloads, after the stop has ended every
  // child), so waiting for the list to empty would always last the whole grace.
  const auto allEnded = [&list] {
    for (pid_t pid : list.pids) {
      siginfo_t info{};
      // WNOWAIT: the pid stays a zombie (and listed) for its owner to reap.
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
        return false;
      }
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> guard(list.lock);
      if (allEnded()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard<std::mutex> guard(list.lock);
  for (pid_t pid : list.pids) kill(-pid, SIGKILL);
}

void AllowChildren() {
  ChildList& list = Children();
  std::lock_guard<std::mutex> guard(list.lock);
  list.refusing = false;
}

std::size_t RunningChildCount() {
  ChildList& list = Children();
  std::lock_guard<std::mutex> guard(list.lock);
  return list.pids.size();
}

std::string FindProgram(const std::string& folder, const std::string& name) {
  const auto executable = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  const std::string inFolder = (folder.empty() ? std::string(".") : folder) + "/" + name;
  if (!folder.empty() && executable(inFolder)) return inFolder;
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t at = 0; at <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', at), folders.size());
    if (end > at) {
      const std::string candidate = folders.substr(at, end - at) + "/" + name;
      if (executable(candidate)) return candidate;
    }
    at = end + 1;
  }
  return inFolder;
}

}  // namespace velk
