// Helpers of the zip tests: a private registry, archives read byte by byte,
// folder trees compared, and the peers (python3's zipfile, zip, unzip, 7zz)
// run as commands.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "tests/upload/upload_test_support.h"

namespace zip_test {

namespace fs = std::filesystem;
using upload_test::ReadFileBytes;
using upload_test::RunCommand;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::uint32_t U16(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8);
}
inline std::uint32_t U32(const std::string& b, std::size_t at) { return U16(b, at) | (U16(b, at + 2) << 16); }

// A shell word in single quotes.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command and answers its exit status (output to the test's log file).
inline int Status(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a python3 program with the given arguments; its standard output.
inline std::string Python(const TempFolder& folder, const std::string& program, const std::string& args = "") {
  const std::string script = folder / "script.py";
  WriteFileBytes(script, program);
  return RunCommand("python3 " + Quote(script) + " " + args + " 2>&1");
}

// A short stand-in for a file's content in failure messages: the content
// itself up to 40 bytes, else its size and a hash.
inline std::string Digest(const std::string& content) {
  if (content.size() <= 40) return content;
  return std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(content));
}

// Every file below root by relative path, with the digest of its content;
// folders as "/" entries with empty content. Missing root: empty.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) tree[rel + "/"] = "";
    else tree[rel] = Digest(ReadFileBytes(it->path().string()));
  }
  return tree;
}

// A file's last write time in whole seconds.
inline long long WriteSeconds(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : -1;
}

// The private registry of one test (settings of the reader).
class PrivateRegistry {
 public:
  explicit PrivateRegistry(const std::string& folder) {
    fs::create_directories(folder);
    setenv("VELK_REGISTRY_DIR", folder.c_str(), 1);
  }
  ~PrivateRegistry() { unsetenv("VELK_REGISTRY_DIR"); }
};

}  // namespace zip_test
