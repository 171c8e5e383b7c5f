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
#include <vector>

#include "tests/support/run_command.h"
#include "tests/support/page_site.h"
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
