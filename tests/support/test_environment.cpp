#include "tests/support/test_environment.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace velk::test {

namespace {

std::string& Folder() {
  static std::string* folder = new std::string;
  return *folder;
}

pid_t& OwnerPid() {
  static pid_t pid = 0;
  return pid;
}

struct Private {
  const char* variable;
  const char* subfolder;
};
constexpr Private kPrivate[] = {
    {"VELK_REGISTRY_DIR", "registry"},
    {"XDG_CONFIG_HOME", "config"},
    {"HOME", "home"},
};

// Variables whose value the caller's shell would otherwise give the tests.
constexpr const char* kCleared[] = {"LANG",     "LANGUAGE",  "LC_CTYPE",         "LC_MESSAGES",     "VELK_ACP",
                                    "VELK_OEMCP", "VELK_UI_LANGUAGE", "VELK_TLS_CA_FILE"};

constexpr const char* kLocale = "C.UTF-8";
// Set in an isolated test program, for the programs it starts.
constexpr const char* kMarker = "VELK_TEST_SURROUNDINGS";

void RemoveFolder() {
  // A forked child that exits through exit() leaves the folder to its parent.
  if (getpid() != OwnerPid() || Folder().empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
}

}  // namespace

const std::string& PrivateTestFolder() { return Folder(); }

void IsolateTestProcess() {
  if (!Folder().empty()) return;
  // A test program a test runs again as its child (with surroundings the test
  // chose on purpose) keeps them: only the outermost one is isolated.
  if (std::getenv(kMarker) != nullptr) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velk_test_env_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("velk test environment: mkdtemp");
    std::abort();
  }
  // Programs the tests start may run as another account (PostgreSQL's):
  // the folder is readable like the /tmp it lies in.
  chmod(pattern.c_str(), 0755);
  for (const Private& p : kPrivate) mkdir((pattern + "/" + p.subfolder).c_str(), 0755);
  Folder() = pattern;
  OwnerPid() = getpid();
  std::atexit(RemoveFolder);
  for (const Private& p : kPrivate) setenv(p.variable, (pattern + "/" + p.subfolder).c_str(), 1);
  for (const char* name : kCleared) unsetenv(name);
  setenv("LC_ALL", kLocale, 1);
  setenv(kMarker, pattern.c_str(), 1);
}

void RestoreTestEnvironment() {
  if (Folder().empty()) return;
  for (const Private& p : kPrivate) {
    const char* value = std::getenv(p.variable);
    if (value == nullptr || *value == '\0') setenv(p.variable, (Folder() + "/" + p.subfolder).c_str(), 1);
  }
  const char* locale = std::getenv("LC_ALL");
  if (locale == nullptr || *locale == '\0') setenv("LC_ALL", kLocale, 1);
}

}  // namespace velk::test
