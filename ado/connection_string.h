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
// "User ID", "Password", "Persist Security Info"), only the driver keys the
// SQLite and PostgreSQL drivers document for what these objects support are
// passed on (SQLite: Database, Timeout, NoCreat, FKSupport; PostgreSQL:
// Server, Port, Database, SSLMode; Driver and DSN for the named forms, which
// may reach either): any other key, such as SQLite's LoadExt, is refused with
// an error that names it.
//
// Pure functions; any thread.
#pragma once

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

// The ODBC connection string; false with *error set when the text is
// malformed, names no database, holds a key that is not accepted, or a value
// cannot be passed on safely (a value holding '}' or a NUL, which could end
// its braces and add keys).
bool ToOdbcConnectionString(std::u16string_view text, std::u16string_view user, std::u16string_view password,
                            std::u16string* odbc, std::u16string* error);

// The text with the values of password keys left out, for showing back
// (ConnectionString): a secret given to Open is not handed to other code.
std::u16string HideSecrets(std::u16string_view text);

}  // namespace velk::ado
