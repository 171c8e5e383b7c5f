// JScript as IIS runs it, through velkhost: dates (texts, Date.parse, the
// documented cookie and ExpiresAbsolute strings), page encodings, the
// directive's blanks, values as Response.Write writes them, and JScript's
// error pages. Each table is expression or page bytes -> output, header or
// error; the host runs in a fixed time zone (TZ) so that local times are known.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/page_site.h"

namespace {

namespace fs = std::filesystem;

// status is the code curl prints through -w, and stays 0 if popen fails; headers are kept raw as
// curl's -D writes them, CRLF line ends included.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// Reads in binary mode so CRLF and non-ASCII bytes reach comparisons unchanged; a file that cannot
// be opened yields an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A site copy with velkhost running in time zone tz with the given settings.
class JScriptSite {
 public:
  // TZ is set only around StartHost so the started host inherits the zone while this test process
  // keeps its own; the old value is copied first because setenv may invalidate the pointer getenv
  // returned, and is then restored, or removed if it was unset.
  JScriptSite(const char* tz, const std::vector<std::string>& extra) : site_(VELK_ASP_SITE, "", {}) {
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", tz, 1);
    site_.StartHost(VELKHOST_PROGRAM, extra);
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
  }
  // A port of 0 means the host did not start; the fixtures' SetUp checks this before any request.
  int port() const { return site_.port(); }
  std::string Log() const { return site_.LogText(); }

  // Writes page bytes at site path and requests it.
  Reply Page(const std::string& path, const std::string& bytes) {
    {
      // The file goes under the copy's "site" directory: path "/x.asp" becomes "site/x.asp".
      // Truncation lets a later call on the same path replace the page, and the enclosing block
      // closes the stream so the bytes are flushed before curl asks for the page.
      std::ofstream out(site_ / ("site" + path), std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    // The same two files are reused by every call; curl's -o and -D overwrite them, so a reply
    // never mixes in an earlier request's text unless curl fails to write.
    const std::string body = site_ / "body", headers = site_ / "headers";
    // -s silences progress output, so curl's stdout holds only the status code from -w. The
    // --max-time of 60 seconds bounds a hung page.
    std::string cmd = "curl -s --max-time 60 -o '" + body + "' -D '" + headers + "' -w '%{http_code}' '" +
                      site_.Url(path) + "'";
    Reply r;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      // Sixteen bytes hold the three-digit code; fread reads at most 15 so the terminating zero
      // always fits.
      char buf[16] = {};
      std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
      buf[n] = 0;
      pclose(p);
      // atoi of curl's "000" for a failed connection gives 0, the same as a failed popen.
      r.status = std::atoi(buf);
    }
    r.body = Slurp(body);
    r.headers = Slurp(headers);
    return r;
  }

 private:
  velk::test::PageSite site_;
};

// name becomes the key before the first '=' on an output line, so names must be unique and contain
// no '='; an output containing a line break would be split and not match.
struct Expr {
  const char* name;
  const char* expression;  // JScript
  const char* output;
};

// Runs every expression of a table on one page and compares line by line.
// write: "String" puts the value through String(); "Write" hands the value
// itself to Response.Write; "Block" writes it with <%= %>.
void RunTable(JScriptSite& site, const std::string& path, const std::vector<Expr>& table, const std::string& write) {
  // The directive comes first; a later @ command is refused, as DirectiveAfterBlanks shows.
  std::string page = "<%@ LANGUAGE=\"JScript\" %>";
  for (const Expr& e : table) {
    // Each expression runs inside a function with try/catch, so a throwing expression writes
    // "error <message>" on its own line instead of ending the page with an error page.
    std::string value = std::string("(function () { try { return (") + e.expression +
                        "); } catch (x) { return 'error ' + x.message; } })()";
    // Each entry writes "name=" then the value, then a newline, so each line of the body carries
    // one entry.
    page += std::string("<% Response.Write(\"") + e.name + "=\"); %>";
    // Any write mode other than "String" or "Write" falls through to the <%= %> form.
    if (write == "String") page += "<% Response.Write(String(" + value + ")); %>";
    else if (write == "Write") page += "<% Response.Write(" + value + "); %>";
    else page += "<%= " + value + " %>";
    page += "\n";
  }
  Reply r = site.Page(path, page);
  // ASSERT in a void function returns at once, so a failed page skips the per-entry checks.
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, std::string> got;
  std::istringstream lines(r.body);
  // Only the first '=' splits a line, so values may contain '='; lines without '=' are skipped,
  // and a repeated name keeps its last value.
  for (std::string line; std::getline(lines, line);) {
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const Expr& e : table) {
    auto it = got.find(e.name);
    // A missing name means the page stopped early or a line was broken; the whole body is printed
    // to show where.
    ASSERT_NE(it, got.end()) << e.name << "\n" << r.body;
    EXPECT_EQ(it->second, e.output) << e.name << ": " << e.expression;
  }
}

// One host serves every test of the suite: it starts once in SetUpTestSuite and is deleted in
// TearDownTestSuite. Asia/Seoul has a fixed UTC+0900 offset, so expected local times need no
// daylight rule.
class JScriptPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new JScriptSite("Asia/Seoul", {}); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  // Failing here with the host log makes a start failure visible in every test instead of as a
  // status 0 reply.
  void SetUp() override { ASSERT_NE(site_->port(), 0) << site_->Log(); }
  static JScriptSite* site_;
};
JScriptSite* JScriptPages::site_ = nullptr;

// The host runs at UTC+0900 (no daylight saving): 15:04:05 local is 06:04:05 UTC.
TEST_F(JScriptPages, DatesWriteJScriptsTexts) {
  // Months count from zero, so 0 is January; the expected texts show day 2, 15:04:05.
  const char* d = "new Date(2024, 0, 2, 15, 4, 5)";
  auto on = [&](const char* member) { return std::string(d) + "." + member + "()"; };
  // Every string is pushed before any c_str() is taken, so growth of the vector cannot invalidate
  // the pointers stored in the table, and keep outlives RunTable.
  std::vector<std::string> keep;  // the expressions' storage
  for (const char* m : {"toString", "toUTCString", "toGMTString", "toDateString", "toTimeString", "toLocaleString",
                        "toLocaleDateString", "toLocaleTimeString"})
    keep.push_back(on(m));
  // toUTCString subtracts the nine-hour offset: 15:04:05 local on Jan 2 becomes 06:04:05 UTC on
  // the same day.
  RunTable(*site_, "/dates_text.asp",
           {
               {"String", d, "Tue Jan 2 15:04:05 UTC+0900 2024"},
               {"toString", keep[0].c_str(), "Tue Jan 2 15:04:05 UTC+0900 2024"},
               {"toUTCString", keep[1].c_str(), "Tue, 2 Jan 2024 06:04:05 UTC"},
               {"toGMTString", keep[2].c_str(), "Tue, 2 Jan 2024 06:04:05 UTC"},
               {"toDateString", keep[3].c_str(), "Tue Jan 2 2024"},
               {"toTimeString", keep[4].c_str(), "15:04:05 UTC+0900"},
               {"toLocaleString", keep[5].c_str(), "Tuesday, January 02, 2024 3:04:05 PM"},
               {"toLocaleDateString", keep[6].c_str(), "Tuesday, January 02, 2024"},
               {"toLocaleTimeString", keep[7].c_str(), "3:04:05 PM"},
               {"midnight", "new Date(2024, 11, 25).toLocaleTimeString()", "12:00:00 AM"},
               {"invalid", "new Date('no date')", "NaN"},
               {"invalidUTC", "new Date(NaN).toUTCString()", "NaN"},
               {"getYear1999", "new Date(1999, 5, 1).getYear()", "99"},
               {"getYear2024", "new Date(2024, 5, 1).getYear()", "2024"},
               {"getYear1899", "new Date(1899, 5, 1).getYear()", "1899"},
               {"getFullYear", "new Date(1999, 5, 1).getFullYear()", "1999"},
           },
           "String");
}

// Zone-bearing texts convert to local UTC+0900: "10:00 PST" is 18:00 UTC, so 03:00 the next day,
// and "06:04:05 GMT" is 15:04:05. Texts without a zone are read as local time, and contradictory
// or incomplete texts give NaN.
TEST_F(JScriptPages, DateParseReadsWhatJScriptReads) {
  RunTable(*site_, "/dates_parse.asp",
           {
               {"long", "new Date('July 31, 2030')", "Wed Jul 31 00:00:00 UTC+0900 2030"},
               {"longTime", "new Date('July 31, 2030 12:00:00')", "Wed Jul 31 12:00:00 UTC+0900 2030"},
               {"short", "new Date('12/25/2024')", "Wed Dec 25 00:00:00 UTC+0900 2024"},
               {"shortDash", "new Date('7-20-96')", "Sat Jul 20 00:00:00 UTC+0900 1996"},
               {"rfc1123", "new Date('Tue, 02 Jan 2024 06:04:05 GMT')", "Tue Jan 2 15:04:05 UTC+0900 2024"},
               {"ownText", "new Date('Tue Jan 2 15:04:05 UTC+0900 2024')", "Tue Jan 2 15:04:05 UTC+0900 2024"},
               {"ownUtcText", "new Date('Tue, 2 Jan 2024 06:04:05 UTC')", "Tue Jan 2 15:04:05 UTC+0900 2024"},
               {"usZone", "new Date('Jan 1 2024 10:00 PST')", "Tue Jan 2 03:00:00 UTC+0900 2024"},
               {"ampm", "new Date('November 1, 1997 10:15 PM')", "Sat Nov 1 22:15:00 UTC+0900 1997"},
               {"anyOrder", "new Date('10 July 95')", "Mon Jul 10 00:00:00 UTC+0900 1995"},
               {"twoLetters", "new Date('Ju 4 2024')", "Thu Jul 4 00:00:00 UTC+0900 2024"},
               {"wrongWeekday", "new Date('Tuesday November 9 1996')", "Sat Nov 9 00:00:00 UTC+0900 1996"},
               {"comments", "new Date('Jan 1 (a (nested) note) 2024')", "Mon Jan 1 00:00:00 UTC+0900 2024"},
               {"iso", "new Date('2024-01-02T03:04:05Z')", "Tue Jan 2 12:04:05 UTC+0900 2024"},
               {"parseNumber", "Date.parse('January 1, 2030 12:00:00') === new Date(2030, 0, 1, 12, 0, 0).getTime()",
                "true"},
               {"roundTrip", "Date.parse(String(new Date(2024, 0, 2, 15, 4, 5))) === new Date(2024, 0, 2, 15, 4, 5).getTime()",
                "true"},
               {"pmAfterNoon", "Date.parse('Jan 1 2024 23:15 PM')", "NaN"},
               {"twoMonths", "Date.parse('July August 1 2024')", "NaN"},
               {"twoYears", "Date.parse('1/2/2024 2025')", "NaN"},
               {"smallTwoDigitYear", "Date.parse('Jan 1 05')", "NaN"},
               {"noYear", "Date.parse('Jan 1')", "NaN"},
               {"word", "Date.parse('hello')", "NaN"},
           },
           "String");
}

// The documented forms: Cookies(..).Expires = "July 31, 2030" and
// ExpiresAbsolute = "January 1, 2030 12:00:00" (local times, here UTC+0900).
TEST_F(JScriptPages, CookieExpiresAndExpiresAbsoluteTakeDateTexts) {
  // header is a whole expected header line; the page's text is only "ok", so the checks rest on
  // headers.
  struct Case {
    const char* name;
    const char* code;
    const char* header;
  };
  for (const Case& c : {
           // "July 31, 2030" is local midnight at UTC+0900, so the cookie expires at 15:00 GMT on
           // July 30; ExpiresAbsolute's 12:00 local likewise becomes 03:00 GMT.
           Case{"cookie", "Response.Cookies(\"c\") = \"v\"; Response.Cookies(\"c\").Expires = \"July 31, 2030\";",
                "Set-Cookie: c=v; expires=Tue, 30-Jul-2030 15:00:00 GMT; path=/"},
           Case{"absolute", "Response.ExpiresAbsolute = \"January 1, 2030 12:00:00\";",
                "Expires: Tue, 01 Jan 2030 03:00:00 GMT"},
           Case{"rfc1123", "Response.ExpiresAbsolute = \"Tue, 01 Jan 2030 03:00:00 GMT\";",
                "Expires: Tue, 01 Jan 2030 03:00:00 GMT"},
       }) {
    Reply r = site_->Page(std::string("/expires_") + c.name + ".asp",
                          std::string("<%@ LANGUAGE=\"JScript\" %><% ") + c.code + " %>ok");
    EXPECT_EQ(r.status, 200) << c.name << "\n" << r.body;
    // Searching for the header followed by CRLF makes sure the expected text is the end of a
    // header line rather than a prefix of a longer value.
    EXPECT_NE(r.headers.find(std::string(c.header) + "\r\n"), std::string::npos) << c.name << "\n" << r.headers;
  }
}

// Response.Write and <%= %> write a value as ASP converts its VARIANT.
TEST_F(JScriptPages, ValuesWriteAsAspWritesThem) {
  // The same table runs through Response.Write and through <%= %>, so both paths must give
  // identical text. Numbers keep up to 15 significant digits (1/3 gives 0.333333333333333), 1e21
  // takes exponent form, and a date from getVarDate drops a midnight time.
  std::vector<Expr> table = {
      {"true", "true", "True"},
      {"false", "1 > 2", "False"},
      {"sum", "0.1 + 0.2", "0.3"},
      {"third", "1 / 3", "0.333333333333333"},
      {"integer", "42", "42"},
      {"negative", "-1.5", "-1.5"},
      {"large", "123456789012", "123456789012"},
      {"huge", "1e21", "1E+21"},
      {"vtDate", "new Date(2024, 0, 2, 15, 4, 5).getVarDate()", "1/2/2024 3:04:05 PM"},
      {"vtDateMidnight", "new Date(2024, 0, 2).getVarDate()", "1/2/2024"},
      {"dateObject", "new Date(2024, 0, 2, 15, 4, 5)", "Tue Jan 2 15:04:05 UTC+0900 2024"},
      {"text", "'text'", "text"},
      {"null", "null", ""},
      {"undefined", "undefined", ""},
      {"array", "[1, 2.5, true]", "1,2.5,true"},
  };
  RunTable(*site_, "/values_write.asp", table, "Write");
  RunTable(*site_, "/values_block.asp", table, "Block");
}

struct PageCase {
  const char* name;
  std::string bytes;
  std::string body;  // the whole body, byte for byte
};

// Page encodings: a UTF-8 byte-order mark is no page text and makes the page
// a UTF-8 page; script text is decoded from the page's code page before it
// compiles; literal text leaves as the file's bytes.
TEST_F(JScriptPages, PageEncodings) {
  // The test expects four bytes decoded under code page 949 and six bytes decoded as UTF-8 each to
  // give a script string of length 2.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string hangul949 = "\xC7\xD1\xB1\xDB", hangul8 = "\xED\x95\x9C\xEA\xB8\x80";
  for (const PageCase& c : {
           // With a byte-order mark, the page's UTF-8 bytes decode to a length of 2, while the
           // literal text after "|" leaves as the file's bytes; the mark itself never reaches the
           // body.
           PageCase{"bom_directive", bom + "<%@ LANGUAGE=\"JScript\" %><%= \"" + hangul8 + "\".length %>|" + hangul8,
                    "2|" + hangul8},
           PageCase{"bom_no_directive", bom + "<p>x</p>", "<p>x</p>"},
           PageCase{"bom_code_page", bom + "<% Response.Write(Response.CodePage) %>", "65001"},
           PageCase{"cp1252", "<%@ CODEPAGE=1252 %><%= \"caf\xE9\".length %>|<%= \"caf\xE9\" %>|caf\xE9",
                    "4|caf\xE9|caf\xE9"},
           PageCase{"cp949", "<%@ CODEPAGE=949 %><%= \"" + hangul949 + "\".length %>|<%= \"" + hangul949 + "\" %>",
                    "2|" + hangul949},
           PageCase{"cp949_to_utf8",
                    "<%@ CODEPAGE=949 %><% Response.CodePage = 65001; Response.Write(\"" + hangul949 + "\"); %>|" +
                        hangul949,
                    hangul8 + "|" + hangul949},
           PageCase{"utf8_script_block",
                    "<%@ CODEPAGE=65001 %><script language=\"JScript\" runat=\"server\">function s() { return \"" +
                        hangul8 + "\"; }</script><%= s().length %>",
                    "2"},
       }) {
    // Each case gets its own path, so no page is served from an earlier case's file.
    Reply r = site_->Page(std::string("/enc_") + c.name + ".asp", c.bytes);
    EXPECT_EQ(r.status, 200) << c.name << "\n" << r.body;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

// Blanks, tabs and line breaks may stand between "<%" and "@".
TEST_F(JScriptPages, DirectiveAfterBlanks) {
  for (const PageCase& c : {
           PageCase{"space", "<% @LANGUAGE=\"JScript\" %><%= 1 + 1 %>", "2"},
           PageCase{"tab", "<%\t@ LANGUAGE=JScript CODEPAGE=65001 %><%= 1 + 2 %>", "3"},
           PageCase{"line_break", "<%\r\n@LANGUAGE=\"JScript\"\r\n%>\r\n<%= 1 + 3 %>", "\r\n4"},
           PageCase{"bom_and_space", "\xEF\xBB\xBF<% @ LANGUAGE=\"JScript\" %><%= 1 + 4 %>", "5"},
       }) {
    Reply r = site_->Page(std::string("/directive_") + c.name + ".asp", c.bytes);
    EXPECT_EQ(r.status, 200) << c.name << "\n" << r.body;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // Output before the directive makes the page fail with status 500 and this message.
  Reply late = site_->Page("/directive_late.asp", "<%= 1 %><% @LANGUAGE=\"JScript\" %>");
  EXPECT_EQ(late.status, 500);
  EXPECT_NE(late.body.find("The @ command must be the first command"), std::string::npos) << late.body;
}

struct ErrorCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> contains;
};

// JScript's error pages: compile errors with JScript's number and words, the
// line and the source line with a caret; a thrown value nothing caught.
TEST_F(JScriptPages, ErrorPagesAsJScriptReportsThem) {
  const std::string head = "<%@ LANGUAGE=\"JScript\" %>\r\n<p>x</p>\r\n";
  for (const ErrorCase& c : {
           ErrorCase{"expected_semicolon", head + "<%\r\nvar x = 1 2;\r\n%>",
                     {"Microsoft JScript compilation error '800a03ec'", "<p>Expected ';'</p>", "</b>, line 4",
                      "<pre>var x = 1 2;\r\n----------^\r\n</pre>"}},
           ErrorCase{"unterminated_string", head + "<% var s = \"abc;\r\n%>",
                     {"Microsoft JScript compilation error '800a03f7'", "Unterminated string constant", "line 3"}},
           ErrorCase{"syntax_error", head + "<%\r\nvar ok = 1;\r\nif (ok) { ) }\r\n%>",
                     {"Microsoft JScript compilation error '800a03ea'", "<p>Syntax error</p>", "line 5"}},
           ErrorCase{"thrown_text", head + "<%\r\nvar a = 1;\r\nthrow \"boom\";\r\n%>",
                     {"Microsoft JScript runtime error '800a139e'", "Exception thrown and not caught", "line 5"}},
           ErrorCase{"thrown_number_in_function",
                     head + "<%\r\nfunction f() {\r\n  throw 42;\r\n}\r\nf();\r\n%>",
                     {"'800a139e'", "Exception thrown and not caught", "line 5"}},
           ErrorCase{"rethrown_after_catch", head + "<%\r\ntry { throw 1; } catch (e) {}\r\nthrow 'again';\r\n%>",
                     {"'800a139e'", "line 5"}},
           ErrorCase{"runtime", head + "<%\r\nmissing();\r\n%>",
                     {"Microsoft JScript runtime error '800a1391'", "'missing' is undefined", "line 4"}},
       }) {
    Reply r = site_->Page(std::string("/error_") + c.name + ".asp", c.bytes);
    // Every case must end in status 500 and contain each listed fragment somewhere in the body.
    EXPECT_EQ(r.status, 500) << c.name << "\n" << r.body;
    for (const std::string& s : c.contains)
      EXPECT_NE(r.body.find(s), std::string::npos) << c.name << ": missing '" << s << "' in\n" << r.body;
  }
}

// A host in a US time zone whose pages default to code page 949.
class JScriptPagesPacific : public ::testing::Test {
 protected:
  // The host is started with "--codepage 949" as its default; Los Angeles observes daylight
  // saving, so winter and summer dates show different zone names.
  static void SetUpTestSuite() { site_ = new JScriptSite("America/Los_Angeles", {"--codepage", "949"}); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(site_->port(), 0) << site_->Log(); }
  static JScriptSite* site_;
};
JScriptSite* JScriptPagesPacific::site_ = nullptr;

// July is under PDT (UTC-0700), so 15:04:05 local is 22:04:05 UTC; "15:04:05 EDT" is 19:04:05 UTC,
// which is 12:04:05 PDT.
TEST_F(JScriptPagesPacific, UsZonesHaveTheirNames) {
  RunTable(*site_, "/pacific.asp",
           {
               {"winter", "new Date(2024, 0, 2, 15, 4, 5)", "Tue Jan 2 15:04:05 PST 2024"},
               {"summer", "new Date(2024, 6, 2, 15, 4, 5)", "Tue Jul 2 15:04:05 PDT 2024"},
               {"time", "new Date(2024, 6, 2, 15, 4, 5).toTimeString()", "15:04:05 PDT"},
               {"utc", "new Date(2024, 6, 2, 15, 4, 5).toUTCString()", "Tue, 2 Jul 2024 22:04:05 UTC"},
               {"parsed", "new Date('Jul 2 2024 15:04:05 EDT')", "Tue Jul 2 12:04:05 PDT 2024"},
           },
           "String");
}

// Without @CODEPAGE a page's script is decoded from the host's code page.
TEST_F(JScriptPagesPacific, ScriptDecodedFromTheHostsCodePage) {
  const std::string hangul949 = "\xC7\xD1\xB1\xDB";
  // With no @CODEPAGE, the host default of 949 decodes the four bytes to length 2; literal text
  // and the written string both leave as the same four bytes.
  Reply r = site_->Page("/host_cp.asp", "<%= \"" + hangul949 + "\".length %>|<%= \"" + hangul949 + "\" %>|" + hangul949);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "2|" + hangul949 + "|" + hangul949);
  // A page saved with a byte-order mark is UTF-8 whatever the host's default.
  Reply bom = site_->Page("/host_cp_bom.asp", "\xEF\xBB\xBF<%= \"\xED\x95\x9C\".length %>|<%= Response.CodePage %>");
  EXPECT_EQ(bom.status, 200) << bom.body;
  EXPECT_EQ(bom.body, "1|65001");
}

}  // namespace
