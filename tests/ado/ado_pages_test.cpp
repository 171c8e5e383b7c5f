// The ADO objects and the data cache's SQL dependencies as pages meet them:
// velkhost runs JScript pages on a copy of site/ with libvelkado.so and
// libvelkupload.so registered, on a SQLite file and on a PostgreSQL server
// of the test's own. Each family is one table of cases run by one page:
// connection strings (what opens, what is refused, and that a library named
// by a refused key never runs in the host), SQL that reaches files or native
// pointers on SQLite, values and types of DECIMAL and NUMERIC columns, the
// row AddNew and Update leave current, and the queries a SQL dependency
// watches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ado/database_fixture.h"
#include "tests/support/page_site.h"

namespace {

namespace fs = std::filesystem;
using velk::test::PageSite;
using velk::test::ReadFileBytes;
using ::RunCommand;
using velk::test::WriteFileBytes;

// A JScript string literal holding text.
std::string Js(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class AdoPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Driver names resolve through the build's own driver list only.
    setenv("ODBCSYSINI", VELK_ODBC_SYSINI, 1);
    site_ = new PageSite(VELK_SITE, VELKREGSVR_PROGRAM, {VELK_ADO_LIBRARY, VELK_UPLOAD_LIBRARY});
    fs::create_directories(*site_ / "db");
    fs::create_directories(*site_ / "outside");
    // A library whose constructor leaves a marker file: if the host ever
    // loads it, the marker is there.
    const std::string source = *site_ / "evil.c";
    WriteFileBytes(source, "#include <stdio.h>\n__attribute__((constructor)) static void loaded(void) {\n"
                           "  FILE* f = fopen(\"" + Marker() + "\", \"w\");\n  if (f) fclose(f);\n}\n"
                           "int sqlite3_extension_init(void) { return 0; }\n");
    RunCommand("cc -shared -fPIC -o " + Quote(Evil()) + " " + Quote(source) + " 2>&1");
    postgres_ = new ado_test::PostgresServer();
    postgres_->Start();
    site_->StartHost(VELKHOST_PROGRAM);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    delete postgres_;
    postgres_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(site_->port(), 0) << "velkhost did not start: " << site_->LogText();
    ASSERT_TRUE(fs::exists(Evil())) << "the test library was not built";
    ASSERT_TRUE(postgres_->started()) << postgres_->log();
  }

  static std::string Evil() { return *site_ / "evil.so"; }
  static std::string Marker() { return *site_ / "evil-ran"; }
  static std::string Sqlite(const std::string& name) { return "Data Source=" + (*site_ / ("db/" + name)); }
  static std::string Postgres() { return postgres_->ConnectionString() + ";"; }

  // Runs page script (JScript, inside <% %>) at /name.asp; every line
  // "key=value" it writes comes back in a map.
  static std::map<std::string, std::string> Run(const std::string& name, const std::string& script) {
    WriteFileBytes(*site_ / ("site/" + name + ".asp"), "<%@ LANGUAGE=\"JScript\" %><%\n" + script + "\n%>");
    const std::string body =
        RunCommand("curl -s --max-time 120 " + Quote(site_->Url("/" + name + ".asp")));
    std::map<std::string, std::string> got;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
    }
    got["(body)"] = body;
    return got;
  }
  // The script of a function that runs body and writes "name=" with what it
  // returned, or "error <hex>" with the error's number.
  static std::string Case(const std::string& name, const std::string& body) {
    return "Response.Write(" + Js(name) + " + \"=\" + (function () { try { " + body +
           " } catch (e) { return \"error \" + (e.number >>> 0).toString(16); } })() + \"\\n\");\n";
  }

  static PageSite* site_;
  static ado_test::PostgresServer* postgres_;
};
PageSite* AdoPages::site_ = nullptr;
ado_test::PostgresServer* AdoPages::postgres_ = nullptr;

// What opens and what is refused (800a0bb9) is read as the driver that gets
// the text reads it: a library named through a value never runs.
TEST_F(AdoPages, ConnectionStringsOpenOrAreRefusedAsTheDriverReadsThem) {
  const std::string evil = Evil();
  struct Row {
    std::string name, text, expected;
  };
  const std::string pg = Postgres();
  const std::vector<Row> table = {
      // A value the SQLite driver would split at its ';'.
      {"password", Sqlite("a.db") + ";Password=\"x;LoadExt=" + evil + ",\"", "error 800a0bb9"},
      {"user", Sqlite("a.db") + ";User ID=\"x;LoadExt=" + evil + ",\"", "error 800a0bb9"},
      {"named password", "Driver={SQLite3};Database=" + (*site_ / "db/a.db") + ";PWD={x;LoadExt=" + evil + "}",
       "error 800a0bb9"},
      {"database", "Provider=SQLite;Data Source=\"" + (*site_ / "db/a.db") + ";LoadExt=" + evil + "\"",
       "error 800a0bb9"},
      // A driver is a name of the driver list, never a library file.
      {"driver path", "Driver={" + evil + "};Database=" + (*site_ / "db/a.db"), "error 800a0bb9"},
      {"driver file", "Driver=evil.so;Database=" + (*site_ / "db/a.db"), "error 800a0bb9"},
      {"loadext", Sqlite("a.db") + ";LoadExt=" + evil, "error 800a0bb9"},
      // The PostgreSQL driver reads a braced password whole.
      {"pg password", pg + "Password=\"x;Driver=" + evil + ";LoadExt=" + evil + "\"", "ok"},
      {"pg user",
       "Provider=PostgreSQL;Data Source=127.0.0.1;Port=" + std::to_string(postgres_->port()) +
           ";Initial Catalog=postgres;Username=\"postgres;ConnSettings=x\"",
       "error 800a0bb9"},
      // The drivers' documented keys and ADO's own open.
      {"sqlite keys", Sqlite("b.db") + ";Timeout=1000;NoTXN=0;SyncPragma=NORMAL;StepAPI=0;LongNames=0", "ok"},
      {"ado keys", Sqlite("b.db") + ";Connect Timeout=15;Mode=ReadWrite;Persist Security Info=False", "ok"},
      {"named sqlite", "Driver={SQLite3};Database=" + (*site_ / "db/b.db") + ";FKSupport=1;JournalMode=WAL", "ok"},
      {"pg keys",
       "Provider=PostgreSQL;Servername=127.0.0.1;Port=" + std::to_string(postgres_->port()) +
           ";Database=postgres;Username=postgres;ReadOnly=0;Protocol=7.4-1;UseServerSidePrepare=1;Connect Timeout=15",
       "ok"},
      {"named pg",
       "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(postgres_->port()) +
           ";Database=postgres;UID=postgres;ReadOnly=1",
       "ok"},
  };
  std::string script;
  for (const Row& r : table)
    script += Case(r.name, "var c = Server.CreateObject(\"ADODB.Connection\"); c.Open(" + Js(r.text) +
                               "); var rs = c.Execute(\"SELECT 1\"); var v = rs.Fields(0).Value; c.Close(); "
                               "return v == 1 ? \"ok\" : \"value \" + v;");
  // A SQL dependency opens its connection string on every check.
  script += Case("dependency", "var d = Server.CreateObject(\"VELK.CacheDependency\"); d.AddSql(" +
                                   Js(Sqlite("a.db") + ";Password=\"x;LoadExt=" + evil + ",\"") +
                                   ", \"SELECT 1\"); var cache = Server.CreateObject(\"VELK.DataCache\");"
                                   " cache.Insert(\"k\", 1, d); return cache.Item(\"k\") == null ? \"expired\" : \"kept\";");
  const auto got = Run("connections", script);
  for (const Row& r : table) {
    ASSERT_TRUE(got.count(r.name)) << r.name << "\n" << got.at("(body)") << site_->LogText();
    EXPECT_EQ(got.at(r.name), r.expected) << r.name << ": " << r.text;
  }
  EXPECT_EQ(got.count("dependency") ? got.at("dependency") : "", "expired");
  EXPECT_FALSE(fs::exists(Marker())) << "a refused library ran in the host";
  // The host still serves.
  EXPECT_EQ(Run("after", "Response.Write(\"alive=yes\\n\");")["alive"], "yes");
}

// On SQLite, SQL cannot reach native pointers (fts3_tokenizer) nor make
// database files outside the database's folder (ATTACH, VACUUM INTO); in
// that folder it can.
TEST_F(AdoPages, SqliteSqlStaysInTheDatabasesFolder) {
  const std::string folder = *site_ / "db";
  const std::string outside = *site_ / "outside";
  struct Row {
    std::string name, sql, expected;
  };
  const std::vector<Row> table = {
      {"tokenizer address", "SELECT hex(fts3_tokenizer('simple'))", "not authorized"},
      {"tokenizer pointer", "SELECT fts3_tokenizer('simple', x'4141414141414141')", "not authorized"},
      {"fts3", "CREATE VIRTUAL TABLE v USING fts3(a)", "ok"},
      {"fts3 search", "SELECT count(*) FROM v WHERE v MATCH 'x'", "ok"},
      {"attach outside", "ATTACH DATABASE '" + outside + "/a.db' AS o1", "not authorized"},
      {"attach up", "ATTACH DATABASE '" + folder + "/../outside/b.db' AS o2", "not authorized"},
      {"attach relative", "ATTACH DATABASE 'c.db' AS o3", "not authorized"},
      {"attach expression", "ATTACH DATABASE '" + outside + "/' || 'd.db' AS o4", "not authorized"},
      {"attach uri", "ATTACH DATABASE 'file:" + outside + "/e.db' AS o5", "not authorized"},
      {"vacuum outside", "VACUUM INTO '" + outside + "/f.db'", "not authorized"},
      {"attach inside", "ATTACH DATABASE '" + folder + "/g.db' AS i1", "ok"},
      {"attach below", "ATTACH DATABASE '" + folder + "/sub/../h.db' AS i2", "ok"},
      {"attach memory", "ATTACH DATABASE ':memory:' AS m1", "ok"},
      {"vacuum inside", "VACUUM INTO '" + folder + "/copy.db'", "ok"},
  };
  std::string script = "var c = Server.CreateObject(\"ADODB.Connection\"); c.Open(" + Js(Sqlite("guard.db")) + ");\n";
  for (const Row& r : table)
    script += "Response.Write(" + Js(r.name) + " + \"=\" + (function () { try { c.Execute(" + Js(r.sql) +
              "); return \"ok\"; } catch (e) { return /not authorized|authorization denied/.test(e.description) ? "
              "\"not authorized\" : "
              "e.description; } })() + \"\\n\");\n";
  script += "c.Close();\n";
  const auto got = Run("guard", script);
  for (const Row& r : table) {
    ASSERT_TRUE(got.count(r.name)) << r.name << "\n" << got.at("(body)") << site_->LogText();
    EXPECT_EQ(got.at(r.name), r.expected) << r.name << ": " << r.sql;
  }
  EXPECT_TRUE(fs::is_empty(outside)) << "a database file was made outside the database's folder";
  EXPECT_TRUE(fs::exists(folder + "/g.db"));
  EXPECT_TRUE(fs::exists(folder + "/copy.db"));
  EXPECT_EQ(Run("after_guard", "Response.Write(\"alive=yes\\n\");")["alive"], "yes");
}

// DECIMAL and NUMERIC columns: one ADO type (adNumeric) on both databases,
// numbers read as doubles, and on SQLite a stored text that is not a number
// reads as that text. A row AddNew and Update wrote stays current with the
// key the database gave it.
TEST_F(AdoPages, NumericColumnsAndNewRowsOnBothDatabases) {
  struct Database {
    std::string name, text, serial;
  };
  const Database databases[] = {{"sqlite", Sqlite("rows.db"), "integer PRIMARY KEY"},
                                {"pg", Postgres(), "serial PRIMARY KEY"}};
  struct Row {
    std::string name, script, sqlite, pg;
  };
  const std::vector<Row> table = {
      {"types", "var rs = c.Execute(\"SELECT d, n, m FROM nums WHERE k = 1\"); "
                "return rs(\"d\").Type + \",\" + rs(\"n\").Type + \",\" + rs(\"m\").Type;",
       "131,131,131", "131,131,131"},
      {"numbers", "var rs = c.Execute(\"SELECT d, n, m FROM nums WHERE k = 1\"); "
                  "return typeof rs(\"d\").Value + \" \" + rs(\"d\").Value + \" \" + rs(\"n\").Value + \" \" + "
                  "rs(\"m\").Value;",
       "number 12.34 -5.125 7", "number 12.34 -5.125 7"},
      {"text", "var rs = c.Execute(\"SELECT d, n FROM nums WHERE k = 2\"); "
               "return typeof rs(\"d\").Value + \" \" + rs(\"d\").Value + \" \" + rs(\"n\").Value;",
       "string abc 1.5x", "(none)"},
      {"added", "var rs = Server.CreateObject(\"ADODB.Recordset\"); rs.Open(\"SELECT id, name FROM added\", c, 0, 3); "
                "rs.AddNew(); rs.Fields(\"name\").Value = \"first\"; rs.Update(); "
                "var out = rs.EOF + \" \" + rs(\"id\").Value + \" \" + rs(\"name\").Value; "
                "rs.AddNew(); rs.Fields(\"name\").Value = \"second\"; rs.Update(); "
                "out += \" \" + rs(\"id\").Value; rs.MoveNext(); return out + \" \" + rs.EOF;",
       "false 1 first 2 true", "false 1 first 2 true"},
      {"added static", "var rs = Server.CreateObject(\"ADODB.Recordset\"); "
                       "rs.Open(\"SELECT id, name FROM added ORDER BY id\", c, 3, 3); "
                       "rs.AddNew(); rs.Fields(\"name\").Value = \"third\"; rs.Update(); "
                       "return rs.EOF + \" \" + rs(\"id\").Value + \" \" + rs(\"name\").Value;",
       "false 3 third", "false 3 third"},
  };
  for (const Database& db : databases) {
    SCOPED_TRACE(db.name);
    std::string script = "var c = Server.CreateObject(\"ADODB.Connection\"); c.Open(" + Js(db.text) + ");\n";
    script += "c.Execute(\"DROP TABLE IF EXISTS nums\"); c.Execute(\"DROP TABLE IF EXISTS added\");\n"
              "c.Execute(\"CREATE TABLE nums (k integer, d DECIMAL(10,2), n NUMERIC(12,3), m numeric)\");\n"
              "c.Execute(\"INSERT INTO nums VALUES (1, 12.34, -5.125, 7)\");\n"
              "c.Execute(\"CREATE TABLE added (id " + db.serial + ", name varchar(20))\");\n";
    if (db.name == "sqlite") script += "c.Execute(\"INSERT INTO nums VALUES (2, 'abc', '1.5x', NULL)\");\n";
    for (const Row& r : table)
      if ((db.name == "sqlite" ? r.sqlite : r.pg) != "(none)") script += Case(r.name, r.script);
    script += "c.Close();\n";
    const auto got = Run("rows_" + db.name, script);
    for (const Row& r : table) {
      const std::string& expected = db.name == "sqlite" ? r.sqlite : r.pg;
      if (expected == "(none)") continue;
      ASSERT_TRUE(got.count(r.name)) << r.name << "\n" << got.at("(body)") << site_->LogText();
      EXPECT_EQ(got.at(r.name), expected) << r.name;
    }
  }
}

// A SQL dependency watches one read-only query in any form the database
// reads as one statement (WITH ... SELECT too); a second statement, or a
// query that would write, is never kept.
TEST_F(AdoPages, SqlDependenciesWatchOneQueryOfAnyForm) {
  struct Row {
    std::string name, connection, query, expected;
  };
  const std::string sqlite = Sqlite("watch.db"), pg = Postgres();
  const std::vector<Row> table = {
      {"sqlite select", sqlite, "SELECT v FROM w WHERE k = 1", "kept"},
      {"sqlite with", sqlite, "WITH x AS (SELECT v FROM w WHERE k = 1) SELECT v FROM x", "kept"},
      {"sqlite with recursive", sqlite,
       "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3) SELECT max(n) FROM c", "kept"},
      {"sqlite two", sqlite, "WITH x AS (SELECT 1) SELECT 1; DELETE FROM w", "expired"},
      {"sqlite delete", sqlite, "DELETE FROM w", "expired"},
      {"pg with", pg, "WITH x AS (SELECT v FROM w WHERE k = 1) SELECT v FROM x", "kept"},
      {"pg with delete", pg, "WITH d AS (DELETE FROM w RETURNING v) SELECT count(*) FROM d", "expired"},
      {"pg values", pg, "VALUES (1)", "kept"},
      {"pg two", pg, "WITH x AS (SELECT 1) SELECT 1; DELETE FROM w", "expired"},
  };
  std::string script;
  for (const std::string& text : {sqlite, pg})
    script += "(function () { var c = Server.CreateObject(\"ADODB.Connection\"); c.Open(" + Js(text) +
              "); c.Execute(\"DROP TABLE IF EXISTS w\"); c.Execute(\"CREATE TABLE w (k integer, v integer)\"); "
              "c.Execute(\"INSERT INTO w VALUES (1, 10), (2, 20)\"); c.Close(); })();\n";
  script += "var cache = Server.CreateObject(\"VELK.DataCache\");\n";
  int n = 0;
  for (const Row& r : table) {
    const std::string key = "k" + std::to_string(++n);
    script += Case(r.name, "var d = Server.CreateObject(\"VELK.CacheDependency\"); d.AddSql(" + Js(r.connection) +
                               ", " + Js(r.query) + "); cache.Insert(" + Js(key) + ", 1, d); return cache.Item(" +
                               Js(key) + ") == null ? \"expired\" : \"kept\";");
  }
  script += Case("rows", "var c = Server.CreateObject(\"ADODB.Connection\"); c.Open(" + Js(pg) +
                             "); var v = c.Execute(\"SELECT count(*) FROM w\").Fields(0).Value; c.Close(); return v;");
  const auto got = Run("watch", script);
  for (const Row& r : table) {
    ASSERT_TRUE(got.count(r.name)) << r.name << "\n" << got.at("(body)") << site_->LogText();
    EXPECT_EQ(got.at(r.name), r.expected) << r.name << ": " << r.query;
  }
  EXPECT_EQ(got.count("rows") ? got.at("rows") : "", "2");  // nothing was deleted
}

}  // namespace
