#include "ado/sqlite_guard.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/win32/crt_string.h"

namespace velk::odbc {

namespace {

// No deadline: the largest time point.
thread_local std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

// Whether a database file named by ATTACH (or VACUUM INTO, which attaches
// its target) lies in the folder of the connection's main database: a
// literal absolute path whose folder, with links resolved, is that folder or
// one below it. ":memory:" and "" (a temporary database) make no file.
bool InsideDatabaseFolder(sqlite3* db, const char* name) {
  if (name == nullptr) return false;  // not a literal: cannot be checked
  const std::string_view file(name);
  if (file.empty() || file == ":memory:") return true;
  if (file.rfind("file:", 0) == 0 || file.front() != '/') return false;
  const char* main = sqlite3_db_filename(db, "main");
  if (main == nullptr || main[0] != '/') return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::path(main).parent_path(), ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(fs::path(file).lexically_normal(), ec);
  if (ec) return false;
  const fs::path relative = target.parent_path().lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// Functions that would load a shared library into the process, read and
// write files by name, or hand out and take native pointers
// (fts3_tokenizer), and database files outside the database's folder.
int Authorize(void* user, int action, const char* arg1, const char* arg2, const char*, const char*) {
  if (action == SQLITE_ATTACH)
    return InsideDatabaseFolder(static_cast<sqlite3*>(user), arg1) ? SQLITE_OK : SQLITE_DENY;
  if (action != SQLITE_FUNCTION || arg2 == nullptr) return SQLITE_OK;
  for (const char* refused : {"load_extension", "blob_import", "blob_export", "fts3_tokenizer"})
    if (velk::StrICmp(arg2, refused) == 0) return SQLITE_DENY;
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
  // fts3_tokenizer(name, pointer) would make FTS3 call any address.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_set_authorizer(db, &Authorize, db);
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
