// Other processes through /proc (see other_process.h).
#include "platform/win32/other_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/win32/unique_fd.h"

namespace velk {
namespace {

// The fields of /proc/<pid>/stat after the program name (which may hold
// blanks and parentheses): [0] is the state, [1] the parent, [19] the start.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) return {};
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

unsigned long long ProcessStartTime(pid_t pid) {
  const std::vector<std::string> f = StatFields(pid);
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return 0;
  return std::strtoull(f[19].c_str(), nullptr, 10);
}

pid_t ParentProcessId(pid_t pid) {
  const std::vector<std::string> f = StatFields(pid);
  return f.size() < 2 ? -1 : static_cast<pid_t>(std::atol(f[1].c_str()));
}

std::string ProcessProgram(pid_t pid) {
  char buf[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> ProcessArguments(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

pid_t OwnProcessId() { return getpid(); }

bool EndOtherProcess(pid_t pid, DWORD ms) {
  if (pid <= 0) return false;
  for (int sig : {SIGTERM, SIGKILL}) {
    if (ProcessStartTime(pid) == 0) return true;
    kill(pid, sig);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (ProcessStartTime(pid) != 0) {
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return ProcessStartTime(pid) == 0;
}

bool LoopbackPortTaken(USHORT port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
}

}  // namespace velk
