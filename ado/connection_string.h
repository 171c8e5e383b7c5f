// Connection strings of the ADO objects: "Key=Value; Key2='Value;2'; ..." as
// pages write them, turned into the ODBC connection string the driver
// manager takes.
//
// Accepted forms of a value: plain (up to the next ';', spaces around it
// trimmed), in single or double quotes (a doubled quote inside stands for
// one), or in braces as ODBC writes them (a doubled '}' stands for one).
// Keys are compared without regard to case; the first of repeated keys counts.
//
// What the text chooses:
//   - "Driver=..." or "DSN=..." (with "Provider=MSDASQL" or no provider):
//     the ODBC keys as given;
//   - "Provider=SQLite" or only "Data Source=<file>": the SQLite driver on
//     that database file, the embedded default;
//   - "Provider=PostgreSQL": the PostgreSQL driver; "Data Source" is the
//     server, "Initial Catalog" the database.
// "User ID" and "Password" (and the user and password that Open is given,
// which take precedence) become UID and PWD.
// Besides those ADO keys ("Provider", "Data Source", "Initial Catalog",
// "User ID", "Password", "Persist Security Info", "Connect Timeout", "Mode"),
// the keys the SQLite and PostgreSQL ODBC drivers document are passed on,
// except those that load code, read or write files by name, or change what
// the server runs (SQLite's LoadExt and Tracefile, PostgreSQL's ConnSettings,
// pqopt, Debug and CommLog, the driver manager's FILEDSN and SAVEFILE, ...):
// those, and any key no driver documents, are refused with an error that
// names the key. "Driver" must name a driver of the driver list, never a
// library file.
//
// A value is checked against the way the driver that will read it splits the
// text: the SQLite driver ends every value at the next ';' whatever quotes or
// braces surround it, and the PostgreSQL driver takes braces only around a
// password. A value that driver cannot be given as it is (a ';' in it, a
// leading '{', a NUL) is refused; when the driver of a named driver or data
// source name is not known, the rules of both apply.
//
// Pure functions; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::ado {

struct ConnectionItem {
  std::u16string key;  // as written, trimmed
  std::u16string value;
};

// false with *error set when the text is malformed (an unterminated quote or
// brace, a key without '=').
bool ParseConnectionString(std::u16string_view text, std::vector<ConnectionItem>* items, std::u16string* error);

// Which driver a name of the driver list (or a data source name) reaches:
// kNoDriver when the list has no such name.
enum DriverKind : int { kNoDriver = 0, kSqliteDriver = 1, kPostgresDriver = 2, kOtherDriver = 3 };
struct DriverLookup {
  // "Driver=": the kind, and the name as the list spells it.
  std::function<DriverKind(std::u16string_view name, std::u16string* spelled)> driver;
  // "DSN=": the kind of the data source's driver (kNoDriver when unknown).
  std::function<DriverKind(std::u16string_view name)> dataSource;
};

// The ODBC connection string; false with *error set when the text is
// malformed, names no database, holds a key that is not accepted, names a
// driver the list does not hold, or a value the driver cannot be given as
// it is.
bool ToOdbcConnectionString(std::u16string_view text, std::u16string_view user, std::u16string_view password,
                            const DriverLookup& lookup, std::u16string* odbc, std::u16string* error);

// The text with the values of password keys left out, for showing back
// (ConnectionString): a secret given to Open is not handed to other code.
std::u16string HideSecrets(std::u16string_view text);

}  // namespace velk::ado
