// Helpers of the service tests: temporary folders, free loopback ports, a
// blocking Vdtp client, file reading, descriptor counting and velkservice run
// as a child process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopback_port.h"

namespace service_test {

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("velk-service-" + std::to_string(getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline int OpenDescriptorCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// A blocking client connection to 127.0.0.1:port.
class VdtpClient {
 public:
  explicit VdtpClient(unsigned short port) {
    fd_ = ConnectLoopback(port);
  }
  ~VdtpClient() {
    if (fd_ >= 0) close(fd_);
  }
  VdtpClient(const VdtpClient&) = delete;
  VdtpClient& operator=(const VdtpClient&) = delete;

  bool Connected() const { return fd_ >= 0; }

  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One whole reply ("Length: N" header block and N body bytes), or empty on
  // a close or after timeoutMs without bytes.
  std::string ReadReply(int timeoutMs = 10000) {
    std::string data;
    for (;;) {
      const auto blank = data.find("\r\n\r\n");
      if (blank != std::string::npos) {
        const auto at = data.find("Length: ");
        const long body = at == std::string::npos ? 0 : std::atol(data.c_str() + at + 8);
        if (data.size() >= blank + 4 + static_cast<std::size_t>(body)) return data;
      }
      if (!WaitReadable(timeoutMs)) return std::string();
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return std::string();
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // True when the server closed the connection within timeoutMs (and sent nothing more).
  bool ClosedByPeer(int timeoutMs = 10000) {
    if (!WaitReadable(timeoutMs)) return false;
    char byte;
    return recv(fd_, &byte, 1, 0) <= 0;
  }

  // Exactly n bytes, or fewer on a close or after timeoutMs without bytes.
  std::string ReadExactly(std::size_t n, int timeoutMs = 10000) {
    std::string data;
    while (data.size() < n && WaitReadable(timeoutMs)) {
      char buffer[4096];
      const ssize_t got = recv(fd_, buffer, std::min(sizeof(buffer), n - data.size()), 0);
      if (got <= 0) break;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
  }

  // Ends the sending side, as a client that leaves does.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

  std::string Exchange(const std::string& request) {
    if (!Send(request)) return std::string();
    return ReadReply();
  }

 private:
  bool WaitReadable(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
  }

  int fd_ = -1;
};

inline std::string Request(const std::string& command, const std::string& body = std::string()) {
  return "Length: " + std::to_string(body.size()) + "\r\nCommand: " + command + "\r\n\r\n" + body;
}

// The service program of the build (VELK_BUILD_DIR).
inline std::string ProgramPath() {
  const char* build = std::getenv("VELK_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/bin/velkservice";
}

// velkservice -debug --config INI, its standard input a pipe of ours.
class ServiceProcess {
 public:
  // errors: the file its standard error goes to (empty: the test's own).
  explicit ServiceProcess(const std::string& ini, const std::string& errors = "") {
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!errors.empty()) posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = ProgramPath();
    const char* argv[] = {program.c_str(), "-debug", "--config", ini.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    input_ = in[1];
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseInput();
  }
  void Type(const std::string& text) { EXPECT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  void Signal(int number) { kill(pid_, number); }
  // The exit code once the program has ended within timeoutMs, else -1.
  int WaitExit(int timeoutMs = 20000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  bool Running() {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Sends the signal and waits for the end; true when it ended within 20 s.
  bool Kill(int signal) {
    if (pid_ <= 0) return true;
    Signal(signal);
    return WaitExit() != -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace service_test
