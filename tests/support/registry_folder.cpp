/*
 * Gives each runtime test its own registry folder through VELK_REGISTRY_DIR, set in SetUp and
 * removed in TearDown. Also runs a program and captures its combined output through a temporary
 * file, reads files whole and parses a store file into a registry::Node tree. SetString and
 * GetString are REG_SZ shortcuts over the registry calls.
 */
#include "tests/support/registry_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velk::test {

void RegistryFolderTest::SetUp() {
  std::string pattern = ::testing::TempDir() + "velk_runtime_XXXXXX";
  // mkdtemp fills in the X's of pattern in place; on failure ASSERT_NE leaves SetUp early, so dir_
  // stays empty and the variable stays unset.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  setenv("VELK_REGISTRY_DIR", dir_.c_str(), 1);
}

void RegistryFolderTest::TearDown() {
  unsetenv("VELK_REGISTRY_DIR");
  // The error_code overload keeps remove_all from throwing in TearDown.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  std::string outPath = ::testing::TempDir() + "velk_run_XXXXXX";
  int outFd = mkstemp(outPath.data());
  if (outFd < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Both streams go to one file, so the output is stdout and stderr interleaved.
    dup2(outFd, 1);
    dup2(outFd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // The child must have ended before the file is read, or the output could be cut short.
  waitpid(pid, &status, 0);
  close(outFd);
  if (output) *output = ReadFile(outPath);
  unlink(outPath.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

registry::Node ReadStore(const std::string& path) {
  registry::Node root;
  registry::ParseRegistryText(ReadFile(path), &root);
  return root;
}

LSTATUS SetString(HKEY root, const std::u16string& key, LPCWSTR name, const std::u16string& value) {
  HKEY h = nullptr;
  LSTATUS e = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (e != 0) return e;
  e = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * 2));
  RegCloseKey(h);
  return e;
}

bool GetString(HKEY root, const std::u16string& key, LPCWSTR name, std::u16string* value) {
  char16_t buf[1024];
  // cb counts bytes, 2048 for 1024 char16_t including the terminator.
  DWORD cb = sizeof buf;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &cb) != 0) return false;
  *value = buf;
  return true;
}

}  // namespace velk::test
