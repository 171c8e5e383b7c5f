// What every SQLite connection of the process gets before a page can run SQL
// on it, whichever way it was opened (Provider=SQLite, Driver={SQLite3} or a
// DSN): SQL cannot load native code or reach files outside the database's
// folder (`load_extension`, the SQLite ODBC driver's `blob_import` and
// `blob_export`, `fts3_tokenizer`, and ATTACH or VACUUM INTO a file that is
// not in the folder of the main database, are refused as "not authorized";
// FTS3's two-argument tokenizer registration is off), and a statement run under
// a deadline (SqliteDeadline) is interrupted once it passes.
//
// The guard is registered with the SQLite library the driver uses (the same
// shared library, so the same process-wide list of connection hooks); a
// driver with a private copy of SQLite would not get it, which is why the
// connection checks with RefusesExtensions before it is handed out.
//
// Thread-safety: InstallSqliteGuard may be called from any thread, any number
// of times. The deadline is per thread: SQLite runs a statement on the
// thread that steps it, which is the thread that set the deadline.
#pragma once

#include <chrono>

namespace velk::odbc {

// Registers the guard for connections opened from now on; false when SQLite
// refused it.
bool InstallSqliteGuard();

// While one lives, SQLite statements stepped on this thread stop with an
// interrupt once the time limit has passed.
class SqliteDeadline {
 public:
  explicit SqliteDeadline(std::chrono::milliseconds limit);
  ~SqliteDeadline();
  SqliteDeadline(const SqliteDeadline&) = delete;
  SqliteDeadline& operator=(const SqliteDeadline&) = delete;

 private:
  std::chrono::steady_clock::time_point previous_;
};

}  // namespace velk::odbc
