// Helpers of the service tests: temporary folders, free loopback ports, a
// blocking Vdtp client, file reading and descriptor counting.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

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
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd_);
      fd_ = -1;
    }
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

}  // namespace service_test
