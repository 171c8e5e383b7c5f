// Helpers of the virus-scan tests: temporary folders, free loopback ports, a
// line client, files and archives made at test time (7-Zip and tar), the
// EICAR test file and an MZ/PE stub.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/loopback_port.h"

namespace virusscan_test {

class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    // realpath: the upload roots are compared after their links are resolved.
    const auto base = std::filesystem::canonical(std::filesystem::temp_directory_path());
    path_ = base / ("velk-av-" + std::to_string(getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string Path() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The standard anti-virus test file, put together here so that no file of
// the source tree carries it whole.
inline std::string Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// A minimal MZ file whose header at offset 60 points at "PE\0\0".
inline std::string PeStub() {
  std::string bytes(128, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[60] = 64;
  bytes[64] = 'P';
  bytes[65] = 'E';
  return bytes;
}

// Runs argv (no shell), output discarded; the exit code.
inline int Run(const std::vector<std::string>& argv, const std::string& folder = "") {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
    freopen("/dev/null", "r", stdin);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline std::string SevenZip() { return access("/usr/bin/7zz", X_OK) == 0 ? "/usr/bin/7zz" : "/usr/bin/7z"; }

// Archives made from files of folder (names relative to it).
inline int MakeZip(const std::string& archive, const std::string& folder, const std::vector<std::string>& names,
                   const std::string& password = "") {
  std::vector<std::string> argv = {SevenZip(), "a", "-tzip", "-bd", "-y"};
  if (!password.empty()) argv.push_back("-p" + password);
  argv.push_back("--");
  argv.push_back(archive);
  argv.insert(argv.end(), names.begin(), names.end());
  return Run(argv, folder);
}

inline int MakeTgz(const std::string& archive, const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> argv = {"/usr/bin/tar", "czf", archive, "--"};
  argv.insert(argv.end(), names.begin(), names.end());
  return Run(argv, folder);
}

// A blocking line client on 127.0.0.1.
class LineClient {
 public:
  explicit LineClient(unsigned short port) {
    fd_ = ConnectLoopback(port);
    connected_ = fd_ >= 0;
  }
  ~LineClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One reply line with its CR LF; empty when the server closed or timeoutMs passed.
  std::string ReadLine(int timeoutMs = 30000) {
    for (;;) {
      const auto end = pending_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end + 2);
        pending_.erase(0, end + 2);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return std::string();
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return std::string();
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Whether the server closed the connection (within timeoutMs).
  bool Closed(int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return ReadLine();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace virusscan_test
