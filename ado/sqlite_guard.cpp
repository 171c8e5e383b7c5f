#include "ado/sqlite_guard.h"

#include <sqlite3.h>

#include <mutex>

#include "platform/win32/crt_string.h"

namespace velk::odbc {

namespace {

// No deadline: the largest time point.
thread_local std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

// Functions that would load a shared library into the process or read and
// write files by name.
int Authorize(void*, int action, const char*, const char* function, const char*, const char*) {
  if (action != SQLITE_FUNCTION || function == nullptr) return SQLITE_OK;
  for (const char* refused : {"load_extension", "blob_import", "blob_export"})
    if (velk::StrICmp(function, refused) == 0) return SQLITE_DENY;
  return SQLITE_OK;
}

// Called every few thousand virtual-machine steps; non-zero interrupts.
int Progress(void*) {
  if (deadline == std::chrono::steady_clock::time_point::max()) return 0;
  return std::chrono::steady_clock::now() >= deadline ? 1 : 0;
}

int OnOpen(sqlite3* db, char**, const sqlite3_api_routines*) {
  // Off at the C level too, for as long as the driver leaves it off.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_set_authorizer(db, &Authorize, nullptr);
  sqlite3_progress_handler(db, 4000, &Progress, nullptr);
  return SQLITE_OK;
}

// The hook must not outlive this library's code: taken back when the
// library is unloaded.
struct Registration {
  bool ok = false;
  Registration() { ok = sqlite3_auto_extension(reinterpret_cast<void (*)()>(&OnOpen)) == SQLITE_OK; }
  ~Registration() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&OnOpen)); }
};

}  // namespace

bool InstallSqliteGuard() {
  static Registration registration;
  return registration.ok;
}

SqliteDeadline::SqliteDeadline(std::chrono::milliseconds limit) : previous_(deadline) {
  deadline = std::min(previous_, std::chrono::steady_clock::now() + limit);
}

SqliteDeadline::~SqliteDeadline() { deadline = previous_; }

}  // namespace velk::odbc
