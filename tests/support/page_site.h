// The page tests' site: velkhost serving a copy of site/ on a free loopback
// port, with a private registry where velkregsvr registered the component
// libraries the pages create objects of.
//
// PageSite makes a temporary folder with site/ (a copy of the sample pages,
// with an empty work folder site/files, whatever a running sample site wrote
// there) and a registry folder (in memory when the system has a memory file
// system), points VELK_REGISTRY_DIR at that registry and registers the
// libraries; the test
// may then change the copy (settings, extra pages) before StartHost. The
// host stops, the variable is unset and the folders removed when it goes.
// One per test suite, made in SetUpTestSuite; not thread-safe.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_folder.h"

namespace velk::test {

// velkhost run as a child process, on a free loopback port that it reports
// in its log; the log (stdout and stderr) goes to a file.
class HostProcess {
 public:
  // Starts program serving root and waits up to 10 s for its port; port()
  // stays 0 when the host did not start.
  // extra: more of the host's settings ("--body-timeout", "1").
  void Start(const std::string& program, const std::string& root, const std::string& log,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {program, "--root", root, "--listen", "127.0.0.1", "--port", "0", "--threads", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (std::freopen(log.c_str(), "w", stdout) == nullptr) _exit(126);
      dup2(fileno(stdout), 2);
      execv(argv[0], argv.data());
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
    StopProcess(pid_);
    port_ = 0;
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class PageSite {
 public:
  // Copies the pages of siteSource and registers libraries with regsvr.
  PageSite(const std::string& siteSource, const std::string& regsvr, std::initializer_list<std::string> libraries) {
    namespace fs = std::filesystem;
    // The pages, but not what a running sample site wrote into its work
    // folder: the copy's site/files holds only the checkout's own files.
    fs::create_directories(dir_ / "site/files");
    for (const fs::directory_entry& entry : fs::directory_iterator(siteSource)) {
      if (entry.path().filename() == "files") continue;
      fs::copy(entry.path(), dir_ / ("site/" + entry.path().filename().string()), fs::copy_options::recursive);
    }
    const fs::path ignore = fs::path(siteSource) / "files/.gitignore";
    if (fs::exists(ignore)) fs::copy_file(ignore, dir_ / "site/files/.gitignore");
    setenv("VELK_REGISTRY_DIR", registry_.path().c_str(), 1);
    for (const std::string& library : libraries) RunCommand(regsvr + " /s " + library);
  }
  ~PageSite() {
    host_.Stop();
    unsetenv("VELK_REGISTRY_DIR");
  }
  PageSite(const PageSite&) = delete;
  PageSite& operator=(const PageSite&) = delete;

  // Starts velkhost (program) on the copy, with this site's registry, as
  // scripts/run starts it (nothing in the work folder runs); extra: more of
  // the host's settings ("--codepage", "949").
  void StartHost(const std::string& program, const std::vector<std::string>& extra = {}) {
    setenv("VELK_REGISTRY_DIR", registry_.path().c_str(), 1);
    std::vector<std::string> settings = {"--no-execute", "/files"};
    settings.insert(settings.end(), extra.begin(), extra.end());
    host_.Start(program, dir_ / "site", Log(), settings);
  }

  // Sets a REG_DWORD among the component library's settings
  // (HKEY_LOCAL_MACHINE\SOFTWARE\Velk\VELKUpload4) of this site's registry,
  // which the host and the test's own process read; false when it was not
  // written.
  bool SetLibrarySetting(const char16_t* name, DWORD value) {
    setenv("VELK_REGISTRY_DIR", registry_.path().c_str(), 1);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return false;
    const bool written = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                        sizeof value) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
  }

  // Stops the host before the site goes (when a peer must stop in between).
  void StopHost() { host_.Stop(); }

  // The test's folder: site/, host.log and whatever the test adds.
  const std::string& path() const { return dir_.path(); }
  const TempFolder& folder() const { return dir_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  // The host's port, 0 when it did not start; its log.
  int port() const { return host_.port(); }
  pid_t pid() const { return host_.pid(); }
  std::string Log() const { return dir_ / "host.log"; }
  std::string LogText() const { return ReadFileBytes(Log()); }
  // The address of a page of the copy.
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

 private:
  TempFolder dir_;
  TempFolder registry_{TempFolder::InMemory{}};
  HostProcess host_;
};

}  // namespace velk::test
