// The two databases the ADO tests run their cases on: a SQLite file (the
// embedded default) and a PostgreSQL server of their own, made with initdb in
// a temporary folder and listening on a free loopback port only (trust
// authentication, which nothing outside this machine's loopback can reach).
// Run as root, the server runs as the "postgres" account, as PostgreSQL
// refuses root.
//
// One PostgresServer per test program (SetUpTestSuite / TearDownTestSuite).
#pragma once

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/loopback_port.h"
#include "tests/upload/upload_test_support.h"

namespace ado_test {

// The folder of PostgreSQL's programs (Debian keeps them per version).
inline std::string PostgresBin() {
  glob_t g{};
  std::string found;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    found = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path().string();
  globfree(&g);
  return found;
}

class PostgresServer {
 public:
  // Starts the server; false (with the log in log()) when it does not come up.
  bool Start() {
    const std::string bin = PostgresBin();
    if (bin.empty()) return false;
    data_ = folder_ / "data";
    // The server's messages (and the readiness check's) in English, whatever
    // the caller's locale: the checks below read them.
    std::string as = "env LC_ALL=C ";
    if (geteuid() == 0) {
      // The server's account must own its folders.
      if (passwd* pw = getpwnam("postgres")) {
        std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all);
        if (chown(folder_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
        as = "runuser -u postgres -- " + as;
      } else {
        return false;
      }
    }
    // The server writes its own log (as its account); initdb's goes beside it.
    const std::string log = folder_ / "server.log";
    upload_test::RunCommand(as + bin + "/initdb -D '" + data_ + "' -A trust -U postgres -E UTF8 --no-sync >'" +
                            (folder_ / "initdb.log") + "' 2>&1");
    stop_ = as + bin + "/pg_ctl -D '" + data_ + "' -m immediate -w stop >/dev/null 2>&1";
    // The free port may be taken by another test before the server binds it:
    // then the server does not start, and it is tried again on another port.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      port_ = FreePort();
      upload_test::RunCommand(as + bin + "/pg_ctl -D '" + data_ + "' -w -t 30 -l '" + log + "' -o '-p " +
                              std::to_string(port_) + " -k " + folder_.path() +
                              " -c listen_addresses=127.0.0.1 -c fsync=off' start >/dev/null 2>&1");
      const std::string ready = upload_test::RunCommand("env LC_ALL=C " + bin + "/pg_isready -h 127.0.0.1 -p " + std::to_string(port_));
      started_ = ready.find("accepting connections") != std::string::npos;
      if (!started_ && upload_test::ReadFileBytes(log).find("could not bind") == std::string::npos) break;
    }
    return started_;
  }
  void Stop() {
    if (!stop_.empty()) upload_test::RunCommand(stop_);
    stop_.clear();
    started_ = false;
  }
  ~PostgresServer() { Stop(); }

  bool started() const { return started_; }
  int port() const { return port_; }
  std::string log() const {
    return upload_test::ReadFileBytes(folder_ / "initdb.log") + upload_test::ReadFileBytes(folder_ / "server.log");
  }
  // The ADO connection string of the server's "postgres" database.
  std::string ConnectionString() const {
    return "Provider=PostgreSQL;Data Source=127.0.0.1;Port=" + std::to_string(port_) +
           ";Initial Catalog=postgres;User ID=postgres";
  }

 private:
  upload_test::TempFolder folder_;
  std::string data_;
  std::string stop_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace ado_test
