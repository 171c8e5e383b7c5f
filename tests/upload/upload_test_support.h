// Helpers of the upload tests: a temporary folder removed with its content,
// file reading, and a builder of multipart/form-data bodies.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/run_command.h"
#include "tests/support/temp_folder.h"

namespace upload_test {

using velk::test::TempFolder;

// What a shell command writes to its standard output.
using ::RunCommand;

using velk::test::ReadFileBytes;
using velk::test::WriteFileBytes;

inline std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

// Builds a body part by part; Finish() adds the closing delimiter.
// velkhost run as a child process for a test suite, on a free loopback port
// that it reports in its log; the log (stdout and stderr) goes to a file.
class HostProcess {
 public:
  // Starts program serving root and waits up to 10 s for its port; port()
  // stays 0 when the host did not start.
  void Start(const std::string& program, const std::string& root, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      if (std::freopen(log.c_str(), "w", stdout) == nullptr) _exit(126);
      dup2(fileno(stdout), 2);
      execl(program.c_str(), program.c_str(), "--root", root.c_str(), "--listen", "127.0.0.1", "--port", "0",
            "--threads", "4", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      const std::string text = ReadFileBytes(log);
      const std::size_t at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        port_ = std::stoi(text.substr(at + 23));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    port_ = 0;
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class MultipartBody {
 public:
  explicit MultipartBody(std::string boundary = "----velkBoundary7MA4YWxk") : boundary_(std::move(boundary)) {}
  const std::string& boundary() const { return boundary_; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

  MultipartBody& Text(const std::string& name, const std::string& value) {
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  MultipartBody& File(const std::string& name, const std::string& fileName, const std::string& contentType,
                      const std::string& bytes, const std::string& extraHeaders = "") {
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
             "\"\r\nContent-Type: " + contentType + "\r\n" + extraHeaders + "\r\n" + bytes + "\r\n";
    return *this;
  }
  MultipartBody& Raw(const std::string& bytes) {
    body_ += bytes;
    return *this;
  }
  std::string Finish() const { return body_ + "--" + boundary_ + "--\r\n"; }
  std::string Unfinished() const { return body_; }

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace upload_test
