// End-to-end: velkhost started on a free loopback port with the fixture site,
// driven with curl (and a raw socket for requests curl will not send).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "tests/support/sanitizer_build.h"
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/http/http_server.h"
#include "platform/com/runtime.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"
#include "tests/support/loopback_port.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr bool kSanitized = kSanitizedBuild;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  const fs::path& path() const { return path_; }

 private:
  velk::test::TempFolder folder_;
  fs::path path_{folder_.path()};
};

// velkhost on 127.0.0.1 with a free port; stopped with SIGTERM. With a
// descriptor limit, the host runs with that many descriptors at most.
class Host {
 public:
  explicit Host(std::vector<std::string> extra = {}, rlim_t descriptorLimit = 0) {
    log_ = dir_.path() / "host.log";
    pid_ = fork();
    if (pid_ == 0) {
      if (descriptorLimit > 0) {
        rlimit limit{descriptorLimit, descriptorLimit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      FILE* out = std::freopen(log_.c_str(), "w", stdout);
      (void)out;
      dup2(fileno(stdout), 2);
      std::vector<std::string> args = {VELKHOST_PROGRAM, "--root", VELK_ASP_SITE, "--listen", "127.0.0.1",
                                        "--port", "0", "--threads", "4"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::string text = ReadFile(log_);
      auto at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + 23));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~Host() { Stop(); }
  // Stops the host (SIGTERM: a clean stop) and waits for it.
  void Stop() { StopProcess(pid_); }
  // The test has waited for the host itself: nothing left to stop.
  void Reaped() { pid_ = -1; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadFile(log_); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Descriptors the host has open.
  int OpenDescriptors() const {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  // Sockets among them (the listener and the connections it holds).
  int OpenSockets() const {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code unreadable;
      if (fs::read_symlink(it->path(), unreadable).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
  }
  // Peak resident memory of the host, in kB.
  long PeakRssKb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

 private:
  TempDir dir_;
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl with the given arguments (already shell-quoted where needed).
Reply Curl(const Host& host, const std::string& path, const std::string& args = "") {
  TempDir dir;
  fs::path body = dir.path() / "body", headers = dir.path() / "headers";
  std::string cmd = "curl -s --max-time 300 -o '" + body.string() + "' -D '" + headers.string() +
                    "' -w '%{http_code}' " + args + " '" + host.Url(path) + "'";
  Reply r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {};
  if (p) {
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    buf[n] = 0;
    pclose(p);
  }
  r.status = std::atoi(buf);
  r.body = ReadFile(body);
  r.headers = ReadFile(headers);
  return r;
}

// Sends raw bytes and reads the answer until the host closes (or 10 s pass).
std::string Raw(const Host& host, const std::string& bytes, bool closeAfterSend = false) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(host.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  if (closeAfterSend) {
    close(fd);
    return out;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = new Host(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(host_->port(), 0) << host_->Log(); }
  static Host* host_;
};
Host* HttpTest::host_ = nullptr;

struct PageCase {
  const char* name;
  const char* path;
  int status;
  std::vector<std::string> contains;
  std::vector<std::string> absent;
};

class Pages : public HttpTest, public ::testing::WithParamInterface<PageCase> {};

// Twice each: the second run of a page loads the script the first run compiled,
// and must answer the same (globals, hoisting, error lines).
TEST_P(Pages, AnswerAsExpected) {
  const PageCase& c = GetParam();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Reply r = Curl(*host_, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    for (auto& s : c.contains) EXPECT_NE(r.body.find(s), std::string::npos) << "missing '" << s << "' in\n" << r.body;
    for (auto& s : c.absent) EXPECT_EQ(r.body.find(s), std::string::npos) << "unexpected '" << s << "' in\n" << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pages,
    ::testing::Values(
        PageCase{"expressions_and_includes", "/hello.asp?q=a%20b", 200,
                 {"Answer: 42", "part 2", "virtual ok", "q=a b count=1"}, {"<%"}},
        PageCase{"folder_default_page", "/inc/", 404, {}, {}},
        PageCase{"globals_and_hoisting", "/globals.asp", 200, {"hoisted|number|42"}, {}},
        PageCase{"runtime_error_names_file_and_line", "/runtime_error.asp", 500,
                 {"JScript runtime error", "'800a1391'", "'missing' is undefined", "/runtime_error.asp</b>, line 5",
                  "first line"},
                 {}},
        PageCase{"include_with_blanks_and_server_script", "/script_block.asp", 200, {"part 2", "twice=42"},
                 {"function twice", "<script", "#include"}},
        // Errors carry JScript's number and description; new Error(n, text).
        PageCase{"errors_as_jscript", "/errors.asp", 200,
                 {"undefined name=5009:800a:'nothing' is undefined",
                  "missing method=438:800a:Object doesn't support this property or method",
                  "undefined base=5007:800a:Unable to get property 'p' of undefined or null reference",
                  "not a function=5002:800a:Function expected",
                  "array length=5029:800a:Array length must be a finite positive integer",
                  "number and text=42:0:No question:No question:true", "text only=0:0:only text", "nothing=0:0:",
                  "intrinsic=80004005:Server object"},
                 {}},
        PageCase{"error_in_include_names_the_include", "/include_error.asp", 500,
                 {"/inc/broken.inc</b>, line 4", "undefinedFunction"}, {}},
        PageCase{"syntax_error", "/syntax_error.asp", 500, {"JScript compilation error", "/syntax_error.asp</b>, line 5"},
                 {}},
        PageCase{"thrown_number", "/thrown.asp", 500, {"'80040263'", "custom failure", "line 1"}, {}},
        PageCase{"end_really_ends", "/end.asp", 200, {"before"}, {"CAUGHT", "FINALLY", "after"}},
        PageCase{"timeout", "/timeout.asp", 500, {"ASP 0113", "ScriptTimeout", "/timeout.asp"}, {"caught"}},
        PageCase{"server_members", "/server.asp", 200,
                 {"a+b%26c%2F%C3%A9|&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;|/inc/part.inc|90"}, {}},
        PageCase{"static_file", "/static.txt", 200, {"plain static text"}, {}},
        PageCase{"missing_file", "/nothing-here.asp", 404, {}, {}},
        PageCase{"include_source_is_not_served", "/inc/part.inc", 404, {}, {"<%"}},
        PageCase{"folder_without_slash_redirects", "/inc", 301, {"/inc/"}, {}},
        // A missing field is Empty (writes nothing) yet reads as "undefined" in
        // a string expression, as in JScript on IIS.
        PageCase{"missing_fields_write_nothing", "/empty_fields.asp?q=a&q=b&h=%3C%27%C3%A9%3E", 200,
                 {"missing qs=[]", "missing form=[]", "missing encoded=[]", "missing request=[]",
                  "missing count=[0]", "missing as text=[undefined]", "present=[a, b]", "present count=[2]",
                  "present encoded=[&lt;'&#233;&gt;]", "stored=[a, b]", "whole=[q=a&q=b&h="},
                 {}},
        // A call on the left of an assignment puts the default member; text in
        // strings, comments and regular expressions is not rewritten.
        PageCase{"assignment_to_a_call", "/assign_call.asp", 200,
                 {"application=5", "contents=text = (not code)", "compound=7", "comma=14", "regex=x/=",
                  "untouched=true:Application('no') = 1", "plain function=5008:Illegal assignment", "value=7:7",
                  "nested=5008", "line=True"},
                 {}},
        // Server.Execute runs a page with this request, its output in place;
        // Transfer ends the calling page; a failure there names its own line.
        PageCase{"server_execute", "/execute.asp?q=7", 200,
                 {"before|child sees q=7 mine=child outer=undefined\n|after:outer", "|missing=80004005:Server object",
                  "|outside=Server object"},
                 {}},
        PageCase{"server_transfer", "/transfer.asp?q=8", 200, {"start|transferred q=8"}, {"not reached"}},
        PageCase{"server_execute_error", "/execute_error.asp", 500,
                 {"outer text", "'800a138f'", "/exec/broken.asp</b>, line 4"}, {"not reached"}},
        PageCase{"server_execute_runs_itself", "/exec/recurse.asp", 500,
                 {"Server object", "too deeply", "/exec/recurse.asp</b>, line 1"}, {}},
        PageCase{"assignment_error_names_its_line", "/assign_error.asp", 500,
                 {"Illegal assignment", "'800a1390'", "/assign_error.asp</b>, line 5"}, {}},
        // No control character but the tab reaches a header value.
        PageCase{"control_characters_in_headers_are_refused", "/header_controls.asp?redirect=vt", 200,
                 {"addheader-vt=refused;", "addheader-esc=refused;", "addheader-del=refused;",
                  "contenttype-vt=refused;", "charset-vt=refused;", "cachecontrol-vt=refused;",
                  "cookie-path-vt=refused;", "cookie-domain-vt=refused;", "redirect-vt=refused;",
                  "addheader-tab=set;", "addheader-plain=set;", "cachecontrol-plain=set;", "cookie-path-plain=set;"},
                 {"redirect-vt=set"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Response.Expires / ExpiresAbsolute: one Expires header, the earliest time.
TEST_F(HttpTest, ExpiresHeaders) {
  Reply r = Curl(*host_, "/expires.asp");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "20|978404645000\n");
  EXPECT_NE(r.headers.find("Expires: Tue, 02 Jan 2001 03:04:05 GMT\r\n"), std::string::npos) << r.headers;
  Reply past = Curl(*host_, "/expires_minutes.asp");
  auto at = past.headers.find("Expires: ");
  ASSERT_NE(at, std::string::npos) << past.headers;
  std::string when = past.headers.substr(at + 9, past.headers.find('\r', at) - at - 9);
  std::tm tm{};
  ASSERT_NE(strptime(when.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << when;
  EXPECT_LT(timegm(&tm), std::time(nullptr));
}

TEST_F(HttpTest, BinaryOutputKeepsEveryByte) {
  Reply r = Curl(*host_, "/binary.asp");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(r.body[i]), i);
  EXPECT_NE(r.headers.find("Content-Type: application/octet-stream"), std::string::npos);
}

// Page text leaves in the page's code page, by the directive or by
// Response.CodePage: "한글" is C7 D1 B1 DB in code page 949 and ED 95 9C EA B8 80
// in UTF-8 (65001).
TEST_F(HttpTest, PageTextLeavesInThePageCodePage) {
  struct Case {
    const char* path;
    std::string bytes;
  };
  const std::string cp949 = "\xC7\xD1\xB1\xDB", utf8 = "\xED\x95\x9C\xEA\xB8\x80";
  for (const Case& c : {Case{"/codepage_949.asp", cp949}, Case{"/codepage_949_set.asp", cp949},
                        Case{"/codepage_65001.asp", utf8}}) {
    Reply r = Curl(*host_, c.path);
    EXPECT_EQ(r.status, 200) << c.path << "\n" << r.body;
    EXPECT_EQ(r.body, c.bytes) << c.path;
  }
}

TEST_F(HttpTest, HeadersStatusAndFlush) {
  Reply r = Curl(*host_, "/headers.asp");
  EXPECT_EQ(r.status, 201);
  EXPECT_NE(r.headers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("X-Velk: yes"), std::string::npos);
  EXPECT_NE(r.headers.find("Cache-Control: no-cache"), std::string::npos);
  Reply f = Curl(*host_, "/flush.asp");
  EXPECT_EQ(f.body, "part1part2");
  EXPECT_NE(f.headers.find("Transfer-Encoding: chunked"), std::string::npos) << f.headers;
  Reply redirect = Curl(*host_, "/redirect.asp");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_NE(redirect.headers.find("Location: /hello.asp"), std::string::npos);
  EXPECT_EQ(redirect.body.find("not reached"), std::string::npos);
}

TEST_F(HttpTest, RequestDetailsAndForms) {
  Reply v = Curl(*host_, "/vars.asp?x=1", "-H 'X-Custom-Thing: v1'");
  EXPECT_EQ(v.body, "GET|v1|v1|x=1|/vars.asp|True|number\n");
  Reply f = Curl(*host_, "/form.asp", "--data 'name=J%C3%B6rg+K&multi=1&multi=2'");
  EXPECT_EQ(f.body, "J\xc3\xb6rg K|2|1, 2|J\xc3\xb6rg K\n");
  Reply c = Curl(*host_, "/cookies.asp", "-b 'a=1; b=x%20y'");
  EXPECT_EQ(c.body, "1|x y|2|0");
  // HEAD runs the page but sends no body; HTTP/1.0 gets a length-framed answer.
  Reply head = Curl(*host_, "/hello.asp", "-I");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body.find("Answer"), std::string::npos);  // curl -I stores the head only
  std::string http10 = Raw(*host_, "GET /flush.asp HTTP/1.0\r\n\r\n");
  EXPECT_EQ(http10.rfind("HTTP/1.0 200", 0), 0u) << http10;
  EXPECT_NE(http10.find("\r\n\r\npart1part2"), std::string::npos) << http10;
}

// Request cookies: values and cookie dictionaries (keys decoded one by one).
TEST_F(HttpTest, RequestCookieDictionaries) {
  Reply r = Curl(*host_, "/cookies_read.asp", "-b 'dict=type1=sugar&type2=ginger+snap%26co; plain=x%3Dy'");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* want : {"dict=[type1=sugar&type2=ginger snap&co] type1=[sugar] TYPE2=[ginger snap&co] item=[sugar]",
                           "keys=[True|2|type2|ginger snap&co]", "plain=[x=y|False|0|]", "missing=[|False|0|]",
                           "request=[sugar]"}) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want << " in\n" << r.body;
  }
}

// Response cookies: one Set-Cookie per cookie, keys joined with '&', names,
// keys and values URL-encoded in the page's code page, then the attributes.
TEST_F(HttpTest, ResponseCookiesAsSetCookieHeaders) {
  Reply r = Curl(*host_, "/cookies_set.asp");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("true|false|5|sugar"), std::string::npos) << r.body;
  std::vector<std::string> cookies;
  std::istringstream in(r.headers);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Set-Cookie: ", 0) == 0) cookies.push_back(line.substr(12, line.find_last_not_of('\r') - 11));
  }
  std::vector<std::string> want = {
      "plain=a+b%26c%3Dd; path=/",
      "dict=type1=sugar&type2=ginger+snap; path=/",
      "gone=replaced; path=/",
      "attrs=1; expires=Wed, 01-Jan-2031 05:00:00 GMT; domain=example.test; path=/shop; secure",
      "%ED%95%9C=%EA%B8%80; path=/"};
  EXPECT_EQ(cookies, want) << r.headers;
}

// The host's settings: the custom error page (Server.GetLastError), the
// language and the code page of pages that name none.
TEST(HttpSettings, ErrorPageGetsTheLastError) {
  Host host({"--error-page", "/errors/500.asp"});
  ASSERT_NE(host.port(), 0) << host.Log();
  struct Case {
    const char* path;
    std::vector<std::string> contains;
  };
  const Case cases[] = {
      {"/runtime_error.asp",
       {"custom error page", "ASPCode=[] Number=[800a1391] Category=[Microsoft JScript runtime]",
        "File=[/runtime_error.asp] Line=[5] Column=[-1]", "Description=['missing' is undefined]",
        "Source=[missing.member = 2;]"}},
      {"/exec/broken.asp", {"Number=[800a138f]", "File=[/exec/broken.asp] Line=[4]", "Source=[a.b.c = 2;]"}},
      {"/execute_error.asp", {"File=[/exec/broken.asp] Line=[4]"}},
      {"/compile_error.asp",
       {"ASPCode=[ASP 0126]", "Category=[ASP host]", "File=[/compile_error.asp] Line=[3]", "missing its closing"}},
      {"/timeout.asp", {"ASPCode=[ASP 0113]", "File=[/timeout.asp]"}},
      // The intrinsics' failures IIS numbers: its code, short title and text.
      {"/asp_mappath_error.asp",
       {"ASPCode=[ASP 0175] Number=[80004005] Category=[Server object]", "Line=[3]",
        "Description=[Disallowed Path Characters]",
        "ASPDescription=[The '..' characters are not allowed in the Path parameter for the MapPath method.]"}},
      {"/asp_progid_error.asp",
       {"ASPCode=[ASP 0177] Number=[800401f3] Category=[Server object]", "Line=[3]",
        "Description=[Server.CreateObject Failed]", "ASPDescription=[Invalid class string: 'No.Such.Thing']"}},
  };
  for (const Case& c : cases) {
    Reply r = Curl(host, c.path);
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(r.body.find("outer text"), std::string::npos) << c.path;  // the failing page's output is dropped
    for (auto& s : c.contains) EXPECT_NE(r.body.find(s), std::string::npos) << c.path << ": " << s << " in\n" << r.body;
  }
  Reply ok = Curl(host, "/hello.asp");
  EXPECT_EQ(ok.status, 200);
}

TEST(HttpSettings, DefaultLanguageAndCodePage) {
  Host vb({"--default-language", "VBScript"});
  ASSERT_NE(vb.port(), 0) << vb.Log();
  Reply refused = Curl(vb, "/no_directive.asp");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("The scripting language 'VBScript' (the host's default) is not supported"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(Curl(vb, "/hello.asp").status, 200);  // the directive names JScript
  Host korean({"--codepage", "949"});
  ASSERT_NE(korean.port(), 0) << korean.Log();
  Reply r = Curl(korean, "/no_directive.asp?t=%C7%D1");
  EXPECT_EQ(r.body, "\xC7\xD1|949|\xC7\xD1\n");
  Reply utf8 = Curl(korean, "/codepage_65001.asp");  // @CODEPAGE still wins
  EXPECT_EQ(utf8.body, "\xED\x95\x9C\xEA\xB8\x80");
}

// global.asa: Application_OnStart ran once before the first page (its own
// functions stay its own), Application_OnEnd at a clean stop; the file itself
// is never served.
TEST(HttpGlobalAsa, ApplicationEventsRunAtStartAndStop) {
  Host host;
  ASSERT_NE(host.port(), 0) << host.Log();
  EXPECT_EQ(Curl(host, "/global_asa.asp").body, "1|function|undefined\n");
  EXPECT_EQ(Curl(host, "/global_asa.asp").body, "1|function|undefined\n");
  EXPECT_EQ(Curl(host, "/global.asa").status, 404);
  host.Stop();
  EXPECT_NE(host.Log().find("Application_OnEnd ran after 1 start(s)"), std::string::npos) << host.Log();
  EXPECT_EQ(host.Log().find("global.asa Application"), std::string::npos) << host.Log();  // no failure reported
}

TEST_F(HttpTest, ApplicationKeepsValuesAcrossRequests) {
  int first = std::atoi(Curl(*host_, "/counter.asp").body.c_str());
  int second = std::atoi(Curl(*host_, "/counter.asp").body.c_str());
  EXPECT_GE(first, 1);
  EXPECT_EQ(second, first + 1);
}

TEST_F(HttpTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string answer = Raw(*host_,
                           "GET /static.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /hello.asp HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /static.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t count = 0;
  for (std::size_t at = answer.find("HTTP/1.1 200"); at != std::string::npos; at = answer.find("HTTP/1.1 200", at + 1)) ++count;
  EXPECT_EQ(count, 3u) << answer;
  EXPECT_NE(answer.find("Answer: 42"), std::string::npos);
}

TEST_F(HttpTest, BodiesWithLengthOrChunkedEchoExactly) {
  TempDir dir;
  fs::path file = dir.path() / "body.bin";
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  Reply plain = Curl(*host_, "/echo.asp", "--data-binary @'" + file.string() + "'");
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.body == data) << plain.body.size();
  Reply chunked = Curl(*host_, "/echo.asp", "-H 'Transfer-Encoding: chunked' --data-binary @'" + file.string() + "'");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_TRUE(chunked.body == data) << chunked.body.size();
}

TEST_F(HttpTest, MalformedRequestsGetA400AndTheHostGoesOn) {
  struct Case {
    const char* request;
    const char* status;
  } cases[] = {{"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
               {"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
               {"GET http://elsewhere/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
               {"POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
               {"PUT /static.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "HTTP/1.1 405"}};
  for (auto& c : cases) {
    std::string answer = Raw(*host_, c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << "\n" << answer;
  }
  // A client that leaves in the middle of its body.
  Raw(*host_, "POST /count.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n0123456789", true);
  EXPECT_EQ(Curl(*host_, "/static.txt").status, 200);
}

TEST_F(HttpTest, ScriptTimeoutLeavesTheHostServing) {
  EXPECT_EQ(Curl(*host_, "/timeout.asp").status, 500);
  EXPECT_EQ(Curl(*host_, "/hello.asp").status, 200);
  std::string log = host_->Log();
  EXPECT_NE(log.find("\"GET /timeout.asp HTTP/1.1\" 500"), std::string::npos) << log;
}

// A loop around long built-in calls ends at the page's time-out like any
// other script, and a page still running when the host is told to stop ends
// then, not at its time-out.
TEST(HttpScriptTimeout, LongBuiltInCallsStopAtTheTimeOutAndAtTheHostsStop) {
  Host host;
  ASSERT_NE(host.port(), 0) << host.Log();
  for (const char* n : {"20000", "1000000"}) {
    SCOPED_TRACE(n);
    Reply r = Curl(host, std::string("/timeout_builtin.asp?limit=1&n=") + n, "--max-time 20");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("Script timed out"), std::string::npos) << r.body;
  }
  EXPECT_EQ(Curl(host, "/hello.asp").status, 200);
  // An hour's time-out: the host's stop ends it.
  TempDir dir;
  const std::string body = (dir.path() / "body").string();
  FILE* running = popen(("curl -s -N --max-time 120 -o '" + body + "' '" +
                         host.Url("/timeout_builtin.asp?limit=3600&n=1000000&flush=1") + "'")
                            .c_str(),
                        "r");
  ASSERT_NE(running, nullptr);
  for (int i = 0; i < 600 && ReadFile(body).find("started") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(ReadFile(body).find("started"), std::string::npos);
  kill(host.pid(), SIGTERM);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 600 && ended == 0; ++i) {
    ended = waitpid(host.pid(), &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ended, host.pid()) << "the host did not stop with the page running";
  if (ended == 0) {
    kill(host.pid(), SIGKILL);
    waitpid(host.pid(), nullptr, 0);
  }
  host.Reaped();
  pclose(running);
}

// Links inside the site are followed while they stay inside it; a link that
// leads out of the site answers as a missing file.
// A page is compiled once and run as it is on disk: a change to the page
// (reached directly, as a folder's default page or through a link) or to one
// of its includes is seen by the next request, an unchanged page is not read
// again.
TEST(HttpPageCache, AChangedPageOrIncludeRunsAsChanged) {
  TempDir dir;
  fs::path site = dir.path() / "site";
  fs::create_directories(site / "folder");
  int edits = 0;
  // Each write gets a modification time of its own, whatever the file system's granularity.
  auto write = [&](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(++edits));
  };
  write(site / "page.asp", "<%= \"one\" %>");
  write(site / "with_inc.asp", "<!--#include file=\"part.inc\" -->!");
  write(site / "part.inc", "<%= \"part one\" %>");
  write(site / "folder" / "default.asp", "<%= \"folder one\" %>");
  write(site / "real.asp", "<%= \"real one\" %>");
  fs::create_symlink(site / "real.asp", site / "linked.asp");
  Host host({"--root", site.string()});
  ASSERT_NE(host.port(), 0) << host.Log();
  struct Case {
    const char* path;
    fs::path changed;      // the file changed between the two requests
    std::string text;      // its new text
    const char* before;    // the first answer
    const char* after;     // the answer once it changed
  } cases[] = {
      {"/page.asp", site / "page.asp", "<%= \"two\" %>", "one", "two"},
      {"/page.asp", site / "page.asp", "<%= \"six\" %>", "two", "six"},  // the same size
      {"/with_inc.asp", site / "part.inc", "<%= \"part two\" %>", "part one!", "part two!"},
      {"/folder/", site / "folder" / "default.asp", "<%= \"folder two\" %>", "folder one", "folder two"},
      {"/linked.asp", site / "real.asp", "<%= \"real two\" %>", "real one", "real two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Curl(host, c.path).body, c.before);
    EXPECT_EQ(Curl(host, c.path).body, c.before);
    write(c.changed, c.text);
    EXPECT_EQ(Curl(host, c.path).body, c.after);
    EXPECT_EQ(Curl(host, c.path).body, c.after);
  }
}

// A page is looked at again after any change on its way: its folder moved
// away (a page of the new folder of that name runs, and a change to the
// moved folder's page is none of the path's), the page removed, or made a
// link that leads out of the site.
TEST(HttpPageCache, APageRunsAsItIsAfterItsFolderChanges) {
  TempDir dir;
  fs::path site = dir.path() / "site", outside = dir.path() / "outside";
  fs::create_directories(site / "a" / "b");
  fs::create_directories(outside);
  auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  write(site / "a" / "b" / "page.asp", "<%= \"one\" %>");
  write(outside / "page.asp", "<%= \"outside\" %>");
  Host host({"--root", site.string()});
  ASSERT_NE(host.port(), 0) << host.Log();
  const char* page = "/a/b/page.asp";
  EXPECT_EQ(Curl(host, page).body, "one");
  EXPECT_EQ(Curl(host, page).body, "one");
  fs::rename(site / "a", site / "moved");
  EXPECT_EQ(Curl(host, page).status, 404);
  fs::create_directories(site / "a" / "b");
  write(site / "a" / "b" / "page.asp", "<%= \"two\" %>");
  EXPECT_EQ(Curl(host, page).body, "two");
  write(site / "moved" / "b" / "page.asp", "<%= \"old\" %>");
  EXPECT_EQ(Curl(host, page).body, "two");
  write(site / "a" / "b" / "page.asp", "<%= \"three\" %>");
  EXPECT_EQ(Curl(host, page).body, "three");
  EXPECT_EQ(Curl(host, page).body, "three");
  fs::remove(site / "a" / "b" / "page.asp");
  EXPECT_EQ(Curl(host, page).status, 404);
  fs::create_symlink(outside / "page.asp", site / "a" / "b" / "page.asp");
  EXPECT_EQ(Curl(host, page).status, 404);
  fs::remove(site / "a" / "b" / "page.asp");
  write(site / "a" / "b" / "page.asp", "<%= \"four\" %>");
  EXPECT_EQ(Curl(host, page).body, "four");
}

// A small static file is served from memory once read, but only while it is
// the file on disk unchanged: the next request after any change answers as the
// file now is, even when its size and modification time stay as they were.
TEST(HttpStaticFiles, AChangedFileIsServedAsChanged) {
  TempDir dir;
  fs::path site = dir.path() / "site", outside = dir.path() / "outside";
  fs::create_directories(site);
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto write = [&](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(file, old);  // the same time each write
  };
  for (const char* name : {"same.txt", "renamed.txt", "removed.txt", "escaped.txt"}) write(site / name, "one");
  write(site / "new.txt", "two");
  // Files changed within the last moments are read from disk each time: let
  // these settle, so that the first requests below keep them.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Host host({"--root", site.string()});
  ASSERT_NE(host.port(), 0) << host.Log();
  struct Case {
    const char* path;
    std::function<void()> change;
    int status;
    const char* after;
  } cases[] = {
      {"/same.txt", [&] { write(site / "same.txt", "two"); }, 200, "two"},
      {"/renamed.txt", [&] { fs::rename(site / "new.txt", site / "renamed.txt"); }, 200, "two"},
      {"/removed.txt", [&] { fs::remove(site / "removed.txt"); }, 404, ""},
      {"/escaped.txt",
       [&] {
         fs::remove(site / "escaped.txt");
         fs::create_symlink(outside / "secret.txt", site / "escaped.txt");
       },
       404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Curl(host, c.path).body, "one");
    EXPECT_EQ(Curl(host, c.path).body, "one");
    c.change();
    for (int i = 0; i < 2; ++i) {
      Reply r = Curl(host, c.path);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(r.body, c.after);
      }
      EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
  }
}

TEST(HttpLinks, OnlyLinksThatStayInsideTheSiteAreServed) {
  TempDir dir;
  fs::path site = dir.path() / "site", outside = dir.path() / "outside";
  fs::create_directories(site / "sub");
  fs::create_directories(outside);
  std::ofstream(site / "sub" / "in.txt") << "inside";
  std::ofstream(outside / "secret.txt") << "secret";
  fs::create_directory_symlink(site / "sub", site / "linked");
  fs::create_symlink(site / "sub" / "in.txt", site / "file-link.txt");
  fs::create_directory_symlink(outside, site / "escape");
  fs::create_symlink(outside / "secret.txt", site / "secret.txt");
  // Relative links, inside and out, and a FIFO (not a file: answered at once, never waited on).
  fs::create_symlink("sub/in.txt", site / "rel-link.txt");
  fs::create_symlink("../sub/in.txt", site / "sub" / "up-link.txt");
  fs::create_symlink("../outside/secret.txt", site / "rel-escape.txt");
  fs::create_directory_symlink("../../outside", site / "sub" / "rel-escape-dir");
  ASSERT_EQ(::mkfifo((site / "fifo.txt").c_str(), 0644), 0);
  Host host({"--root", site.string()});
  ASSERT_NE(host.port(), 0) << host.Log();
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"/sub/in.txt", 200}, Case{"/linked/in.txt", 200}, Case{"/file-link.txt", 200},
                        Case{"/escape/secret.txt", 404}, Case{"/secret.txt", 404}, Case{"/rel-link.txt", 200},
                        Case{"/sub/up-link.txt", 200}, Case{"/rel-escape.txt", 404},
                        Case{"/sub/rel-escape-dir/secret.txt", 404}, Case{"/fifo.txt", 404}}) {
    Reply r = Curl(host, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "inside") << c.path;
    }
  }
}

// Static files of every size arrive byte for byte (past the first 64 KiB a
// file leaves with sendfile), with their length, also to HEAD and to a
// client that reads slowly.
TEST(HttpStaticFiles, EverySizeArrivesWhole) {
  TempDir dir;
  fs::path site = dir.path() / "site";
  fs::create_directories(site);
  std::vector<std::size_t> sizes = {0, 1, 65535, 65536, 65537, (3u << 20) + 7};
  for (std::size_t size : sizes) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    std::ofstream(site / ("f" + std::to_string(size) + ".bin"), std::ios::binary) << bytes;
  }
  Host host({"--root", site.string()});
  ASSERT_NE(host.port(), 0) << host.Log();
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = "/f" + std::to_string(size) + ".bin";
    Reply r = Curl(host, path);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == ReadFile(site / path.substr(1))) << r.body.size();
    EXPECT_NE(r.headers.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << r.headers;
    Reply head = Curl(host, path, "-I");
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  }
  // Read slowly: sendfile waits for room as the client reads.
  Reply slow = Curl(host, "/f3145735.bin", "--limit-rate 6M");
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(slow.body == ReadFile(site / "f3145735.bin")) << slow.body.size();
}

// A folder where nothing runs (one the pages write uploads into): its pages
// answer 403 without running, however they are reached (below it, its
// default page, a link elsewhere in the site, any method), and its other
// files leave as downloads; everything else of the site runs and shows as
// before.
TEST(HttpNoExecute, PagesInTheFolderNeverRunAndItsFilesAreDownloads) {
  TempDir dir;
  fs::path site = dir.path() / "site";
  fs::create_directories(site / "up/sub");
  fs::create_directories(site / "shown");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto write = [&](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
    fs::last_write_time(file, old);  // settled: kept in memory where files are kept
  };
  const std::string page = "<%@ Language=\"JScript\" %><% Response.Write(\"ran\" + \"-page\"); %>";
  for (const char* name : {"up/x.asp", "up/sub/y.asp", "up/default.asp", "ok.asp"}) write(site / name, page);
  for (const char* name : {"up/x.html", "up/sub/y.html", "shown/z.html"}) write(site / name, "<b>html</b>");
  fs::create_directory_symlink("up", site / "k");
  fs::create_directory_symlink("../up", site / "shown" / "k");
  Host host({"--root", site.string(), "--no-execute", "/up"});
  ASSERT_NE(host.port(), 0) << host.Log();
  struct Case {
    const char* path;
    const char* args;
    int status;
    bool download;  // sent as an attachment
  };
  for (const Case& c : {Case{"/up/x.asp", "", 403, false}, Case{"/up/sub/y.asp", "", 403, false},
                        Case{"/up/", "", 403, false}, Case{"/k/x.asp", "", 403, false},
                        Case{"/shown/k/sub/y.asp", "", 403, false}, Case{"/up/X.asp", "", 404, false},
                        Case{"/up/x.asp", "--data-binary a=1", 403, false}, Case{"/up/x.asp", "-I", 403, false},
                        Case{"/up/x.html", "", 200, true}, Case{"/up/sub/y.html", "", 200, true},
                        Case{"/k/x.html", "", 200, true}, Case{"/shown/k/x.html", "", 200, true},
                        Case{"/ok.asp", "", 200, false}, Case{"/shown/z.html", "", 200, false}}) {
    // Twice: the second answer may come from what the first kept.
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(std::string(c.path) + " " + c.args + " #" + std::to_string(i));
      Reply r = Curl(host, c.path, c.args);
      EXPECT_EQ(r.status, c.status) << r.headers;
      const bool ran = r.body.find("ran-page") != std::string::npos;
      EXPECT_EQ(ran, std::string(c.path) == "/ok.asp");
      const bool attachment = r.headers.find("Content-Disposition: attachment\r\n") != std::string::npos;
      EXPECT_EQ(attachment, c.download) << r.headers;
      EXPECT_EQ(r.headers.find("X-Content-Type-Options: nosniff\r\n") != std::string::npos, c.download);
      if (c.status == 200 && std::string(c.path).ends_with(".html")) {
        EXPECT_EQ(r.body, "<b>html</b>");
      }
    }
  }
  // Without the setting the same folder runs its pages as any other.
  Host plain({"--root", site.string()});
  ASSERT_NE(plain.port(), 0) << plain.Log();
  Reply ran = Curl(plain, "/up/x.asp");
  EXPECT_EQ(ran.status, 200);
  EXPECT_EQ(ran.body, "ran-page");
  EXPECT_EQ(Curl(plain, "/up/x.html").headers.find("Content-Disposition"), std::string::npos);
}

TEST(HttpLimits, OversizedHeadersAndBodiesGetClear4xx) {
  Host host({"--max-body", "1000", "--max-header", "2048"});
  ASSERT_NE(host.port(), 0) << host.Log();
  std::string big(4000, 'a');
  Reply header = Curl(host, "/hello.asp", "-H 'X-Big: " + big + "'");
  EXPECT_EQ(header.status, 431);
  Reply body = Curl(host, "/echo.asp", "--data-binary '" + std::string(5000, 'b') + "'");
  EXPECT_EQ(body.status, 413);
  EXPECT_NE(body.body.find("larger than 1000 bytes"), std::string::npos);
  Reply chunked = Curl(host, "/echo.asp", "-H 'Transfer-Encoding: chunked' --data-binary '" + std::string(5000, 'c') + "'");
  EXPECT_EQ(chunked.status, 413);
  Reply small = Curl(host, "/echo.asp", "--data-binary 'small body'");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "small body");
}

// The checksum count.asp reports over the first `size` bytes of a body read
// in pieces of `piece` bytes: every 4099th byte of each piece.
long long PieceChecksum(const std::string& body, std::size_t size, std::size_t piece) {
  long long sum = 0;
  for (std::size_t at = 0; at < size; at += piece)
    for (std::size_t i = 0; i < piece && at + i < size; i += 4099)
      sum = (sum + static_cast<long long>(static_cast<unsigned char>(body[at + i])) * static_cast<long long>(at + i)) %
            1000000007LL;
  return sum;
}

std::string PatternBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 11);
  return body;
}

// A large body read with BinaryRead in a loop, never held whole in memory:
// the page reports the length and a checksum, the host's peak memory stays
// under 64 MB.
void StreamLargeBody(std::size_t size) {
  Host host({"--threads", "2"});
  ASSERT_NE(host.port(), 0) << host.Log();
  TempDir dir;
  fs::path file = dir.path() / "large.bin";
  long long sum = 0;
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t off = 0; off < size; off += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(((off + i) * 131) >> 7);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The page's checksum over every 4099th byte of each 32 KB piece.
  {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> piece(32768);
    long long got = 0;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      std::size_t n = static_cast<std::size_t>(in.gcount());
      for (std::size_t i = 0; i < n; i += 4099)
        sum = (sum + static_cast<long long>(static_cast<unsigned char>(piece[i])) * (got + static_cast<long long>(i))) %
              1000000007LL;
      got += static_cast<long long>(n);
    }
  }
  // -T streams the file (with Expect: 100-continue) instead of loading it into curl.
  Reply r = Curl(host, "/count.asp", "-X POST -T '" + file.string() + "'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "total=" + std::to_string(size) + " got=" + std::to_string(size) + " sum=" + std::to_string(sum));
  long peak = host.PeakRssKb();
  EXPECT_GT(peak, 0);
  if (!kSanitized) {
    EXPECT_LT(peak, 64 * 1024) << "host peak memory " << peak << " kB";
  }
}

TEST(HttpLargeBody, StreamsThroughBinaryRead) { StreamLargeBody(256u << 20); }

// The full-size case (1 GiB): run with --gtest_also_run_disabled_tests.
TEST(HttpLargeBody, DISABLED_OneGibibyteStreamsThroughBinaryRead) { StreamLargeBody(1u << 30); }

// A raw client connection for the connection-handling tests.
class Client {
 public:
  // receiveBuffer: the socket's receive buffer, when not 0 (a small one
  // makes the host wait for room sooner).
  explicit Client(int port, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr = LoopbackAddress(static_cast<unsigned short>(port));
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // The port this end of the connection has.
  int LocalPort() const {
    sockaddr_in addr{};
    socklen_t bytes = sizeof addr;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &bytes) != 0) return -1;
    return ntohs(addr.sin_port);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& bytes) {
    return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the host closes the connection (true) or 20 s pass (false).
  bool ReadUntilClosed(std::string& out) {
    return Read(out, [] { return false; }) == Ended::kClosed;
  }
  // Reads until what came holds the text `count` times (true) or 20 s pass.
  bool ReadUntil(std::string& out, const std::string& text, std::size_t count) {
    return Read(out, [&] {
             std::size_t n = 0;
             for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
             return n >= count;
           }) == Ended::kEnough;
  }
  // Reads at most `most` bytes, waiting up to 20 s for the first; false when
  // the host closed the connection (or nothing came).
  bool ReadSome(std::string& out, std::size_t most) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, 20000) <= 0) return false;
    std::string buf(most, '\0');
    ssize_t n = recv(fd_, buf.data(), most, 0);
    if (n <= 0) return false;
    out.append(buf, 0, static_cast<std::size_t>(n));
    return true;
  }
  // Whether the host has closed the connection (nothing sent waits unread).
  bool ClosedByHost() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  enum class Ended { kClosed, kEnough, kTimedOut };
  // Reads until the host closes, enough() says so, or 20 s pass.
  template <class Enough>
  Ended Read(std::string& out, Enough enough) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      if (enough()) return Ended::kEnough;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return Ended::kClosed;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return enough() ? Ended::kEnough : Ended::kTimedOut;
  }

  int fd_ = -1;
};

// Pages that never read their bodies, posted slowly: each answer comes at
// once, and the workers are free for other pages while the bodies still
// trickle in; what is left of each body is dropped without a worker and the
// connection then serves its next request.
TEST(HttpConnections, BodiesAPageLeftUnreadHoldNoWorker) {
  Host host({"--threads", "2", "--body-timeout", "120"});
  ASSERT_NE(host.port(), 0) << host.Log();
  constexpr std::size_t kBody = 200000, kFirst = 1000;
  std::vector<std::unique_ptr<Client>> posters;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto poster = std::make_unique<Client>(host.port());
    ASSERT_TRUE(poster->Connected());
    ASSERT_TRUE(poster->Send("POST /hello.asp HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) +
                             "\r\n\r\n" + std::string(kFirst, 'b')));
    std::string answer;
    EXPECT_TRUE(poster->ReadUntil(answer, "</html>", 1)) << answer;
    EXPECT_NE(answer.find("Answer: 42"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: keep-alive"), std::string::npos) << answer;
    posters.push_back(std::move(poster));
  }
  // The bodies wait, unfinished; another page answers meanwhile.
  Reply fresh = Curl(host, "/hello.asp?q=fresh", "--max-time 20");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body.find("q=fresh"), std::string::npos) << fresh.body;
  // The rest of each body, then the next request on the same connection.
  for (std::size_t i = 0; i < posters.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(posters[i]->Send(std::string(kBody - kFirst, 'b') + "GET /hello.asp?q=next" + std::to_string(i) +
                                 " HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string next;
    EXPECT_TRUE(posters[i]->ReadUntil(next, "</html>", 1)) << next;
    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next;
    EXPECT_NE(next.find("q=next" + std::to_string(i) + " "), std::string::npos) << next;
  }
}

// A client that waits for "100 Continue" gets it once the request is taken
// for a page, whether or not the page reads the body, and only once; the
// connection then serves its next request. A page that turns out missing
// still drops the body it was sent.
TEST_F(HttpTest, ExpectContinueIsAnsweredBeforeThePageRuns) {
  struct Case {
    const char* page;
    const char* status;
    const char* answerEnd;  // the end of the page's answer
  } cases[] = {{"/hello.asp", "HTTP/1.1 200", "</html>"},
               {"/echo.asp", "HTTP/1.1 200", "hello"},
               {"/no/such/page.asp", "HTTP/1.1 404", "not found"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    Client client(host_->port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(std::string("POST ") + c.page +
                            " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    std::string answer;
    ASSERT_TRUE(client.ReadUntil(answer, "\r\n\r\n", 1)) << answer;
    EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << answer;
    ASSERT_TRUE(client.Send("hello" "GET /hello.asp?q=after HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil(answer, "q=after ", 1)) << answer;
    const std::size_t status = answer.find(c.status);
    ASSERT_NE(status, std::string::npos) << answer;
    EXPECT_NE(answer.find(c.answerEnd, status), std::string::npos) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 200", status), std::string::npos) << answer;  // the next request's
    EXPECT_EQ(answer.find("100 Continue", 10), std::string::npos) << answer;  // only the first
  }
}

// A page sees both ends of its connection, each connection its own.
TEST_F(HttpTest, PagesSeeBothEndsOfTheirConnection) {
  for (int round = 0; round < 3; ++round) {
    Client client(host_->port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET /ends.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string answer;
    ASSERT_TRUE(client.ReadUntilClosed(answer)) << answer;
    const std::string expected =
        "127.0.0.1|" + std::to_string(client.LocalPort()) + "|127.0.0.1|" + std::to_string(host_->port()) + "|";
    EXPECT_NE(answer.find("\r\n\r\n" + expected), std::string::npos) << answer;
  }
}

// A request must name its host once (none is allowed in HTTP/1.0 only): 400
// and closed otherwise; a body with a transfer coding besides its final
// chunked one (which the host does not undo) is answered 501 and closed, on
// a fresh connection and after a kept answer alike; ordinary requests answer.
TEST_F(HttpTest, HostFieldsAndUnknownCodingsAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"no Host", "GET /hello.asp HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"two Hosts", "GET /hello.asp HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"two Hosts, HTTP/1.0", "GET /hello.asp HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"no Host, static file", "GET /static.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"gzip, chunked", "POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 501"},
      {"gzip then chunked fields", "POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 501"},
  };
  for (const Case& c : cases) {
    for (bool kept : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", after a kept answer" : ", fresh"));
      Client client(host_->port());
      ASSERT_TRUE(client.Connected());
      std::string answer;
      if (kept) {
        ASSERT_TRUE(client.Send("GET /hello.asp HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(client.ReadUntil(answer, "</html>", 1)) << answer;
        answer.clear();
      }
      ASSERT_TRUE(client.Send(c.request));
      EXPECT_TRUE(client.ReadUntilClosed(answer)) << answer;
      EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
      EXPECT_EQ(answer.find("Answer: 42"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("hello"), std::string::npos) << answer;
    }
  }
  // One Host (or none in HTTP/1.0), and a body of one chunked coding, answer.
  EXPECT_EQ(Raw(*host_, "GET /hello.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 200", 0),
            0u);
  EXPECT_EQ(Raw(*host_, "GET /hello.asp HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0), 0u);
  const std::string echoed =
      Raw(*host_, "POST /echo.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_NE(echoed.find("\r\n\r\nhello"), std::string::npos) << echoed;
}

// A Transfer-Encoding whose last coding is not one chunked (or any in an
// HTTP/1.0 request) leaves the body's length unknown: 400 and closed, on a
// fresh connection and after a kept answer alike, and the body never runs as
// a request of its own.
TEST_F(HttpTest, TransferEncodingsNotEndingInChunkedGetA400AndClose) {
  const std::string smuggled = "GET /hello.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // the request's head, up to its blank line
  } cases[] = {
      {"chunked, identity", "POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"},
      {"xchunked", "POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"},
      {"identity", "POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"},
      {"gzip", "POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"},
      {"chunked twice", "POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n"},
      {"chunked with a parameter", "POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;x=1\r\n"},
      {"two fields, chunked first", "POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                    "Transfer-Encoding: identity\r\n"},
      {"identity with a length", "POST /echo.asp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"
                                 "Content-Length: " + std::to_string(smuggled.size()) + "\r\n"},
      {"HTTP/1.0 chunked", "POST /echo.asp HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"},
      {"on a static file", "GET /static.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"},
  };
  for (const Case& c : cases) {
    for (bool kept : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", after a kept answer" : ", fresh"));
      Client client(host_->port());
      ASSERT_TRUE(client.Connected());
      std::string answer;
      if (kept) {
        ASSERT_TRUE(client.Send("GET /static.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(client.ReadUntil(answer, "plain static text", 1)) << answer;
        answer.clear();
      }
      ASSERT_TRUE(client.Send(c.head + "\r\n" + smuggled));
      EXPECT_TRUE(client.ReadUntilClosed(answer)) << answer;
      EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("Answer: 42"), std::string::npos) << answer;
    }
  }
  // One chunked coding last is read as before.
  std::string answer =
      Raw(*host_, "POST /echo.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhello"), std::string::npos) << answer;
}

// The request that follows a kept answer at once, whole, in pieces, malformed
// or too large, gets the answer it gets on a fresh connection.
TEST_F(HttpTest, TheNextRequestOnAKeptConnectionIsAnsweredInEveryShape) {
  const std::string first = "GET /hello.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /static.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another, a little apart
    const char* status;               // of the answer to the pieces
    bool kept;                        // whether the last request is answered too
  } cases[] = {
      {"whole", {"GET /static.txt HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 200", true},
      {"in pieces", {"GET /stat", "ic.txt HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, "HTTP/1.1 200", true},
      {"with a body", {"POST /echo.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", "cde"}, "HTTP/1.1 200",
       true},
      {"malformed", {"GARBAGE\r\n\r\n"}, "HTTP/1.1 400", false},
      {"too large", {"GET /static.txt HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"}, "HTTP/1.1 431",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host_->port());
    ASSERT_TRUE(client.Connected());
    std::string answer;
    ASSERT_TRUE(client.Send(first));
    ASSERT_TRUE(client.ReadUntil(answer, "HTTP/1.1 200", 1)) << answer;
    for (auto& piece : c.pieces) {
      ASSERT_TRUE(client.Send(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (c.kept) {
      ASSERT_TRUE(client.Send(last));
    }
    EXPECT_TRUE(client.ReadUntilClosed(answer));
    std::size_t second = answer.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << answer;
    EXPECT_EQ(answer.compare(second, 12, c.status), 0) << answer;
    if (c.kept) {
      EXPECT_NE(answer.find("HTTP/1.1 200", second + 1), std::string::npos) << answer;
      EXPECT_NE(answer.find("plain static text", second + 1), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(Curl(*host_, "/static.txt").status, 200);
}

// A page saved between two requests of a kept connection runs as saved for
// the second, however soon after the save the client sends it: saved while the
// worker still serves the first request, as it waits for the next, a moment
// into that wait, or once the connection waits on the event loop again.
TEST(HttpPageCache, APageSavedBetweenRequestsOfAKeptConnectionRunsAsSaved) {
  TempDir dir;
  fs::path site = dir.path() / "site";
  fs::create_directories(site);
  int edits = 0;
  // Each save gets a modification time of its own, whatever the file system's granularity.
  auto save = [&](int version) {
    std::ofstream(site / "page.asp", std::ios::binary | std::ios::trunc) << "<%= \"[v" << version << "]\" %>";
    fs::last_write_time(site / "page.asp", fs::file_time_type::clock::now() + std::chrono::seconds(++edits));
  };
  save(0);
  Host host({"--root", site.string()});
  ASSERT_NE(host.port(), 0) << host.Log();
  Client client(host.port());
  ASSERT_TRUE(client.Connected());
  const std::string request = "GET /page.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  // The body of the next answer.
  auto answer = [&] {
    std::string text;
    if (!client.ReadUntil(text, "\r\n\r\n", 1)) return "no answer: " + text;
    std::size_t body = text.find("\r\n\r\n") + 4, length = text.find("Content-Length: ");
    if (length == std::string::npos || length > body) return "no length: " + text;
    std::size_t size = std::stoul(text.substr(length + 16));
    while (text.size() < body + size)
      if (!client.ReadSome(text, body + size - text.size())) return "cut short: " + text;
    return text.substr(body);
  };
  int version = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.Send(request));
    switch (round % 4) {
      case 0:  // while the worker serves the request (which may find the page half saved)
        save(++version);
        ASSERT_EQ(answer().rfind("no ", 0), std::string::npos);
        break;
      case 1:  // as soon as the answer is in
        ASSERT_EQ(answer(), "[v" + std::to_string(version) + "]");
        save(++version);
        break;
      case 2:  // a moment into the worker's wait
        ASSERT_EQ(answer(), "[v" + std::to_string(version) + "]");
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        save(++version);
        break;
      default:  // past the worker's wait
        ASSERT_EQ(answer(), "[v" + std::to_string(version) + "]");
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        save(++version);
        break;
    }
  }
  ASSERT_TRUE(client.Send(request));
  EXPECT_EQ(answer(), "[v" + std::to_string(version) + "]");
}

// A large body the page reads in pieces is received ahead of the page: every
// byte arrives in order whatever the piece size; what the page leaves unread
// is drained (a short rest: the connection stays) or closes the connection (a
// long one) at once, also while the client still holds the rest back; a
// client that leaves halfway ends the page's reading.
TEST_F(HttpTest, LargeBodiesReadInPiecesArriveWholeAndLeaveTheConnectionSound) {
  const std::string next = "GET /static.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::size_t size;    // the body's announced length
    std::size_t sent;    // how much of it the client sends
    std::size_t late;    // how much of what it sends comes last, after a pause
    bool leave;          // the client closes after sending (otherwise it waits, or sends `next`)
    std::size_t piece;   // the page's BinaryRead size
    std::size_t bytes;   // how much the page reads at most
    std::size_t got;     // what it reads
    bool kept;           // the next request on the connection is answered
  } cases[] = {
      {"whole, odd pieces", 5u << 20, 5u << 20, 0, false, 10007, 5u << 20, 5u << 20, true},
      {"whole, large pieces", 3u << 20, 3u << 20, 0, false, 1u << 20, 3u << 20, 3u << 20, true},
      {"a short rest drained", 1536u << 10, 1536u << 10, 0, false, 32768, 1400000, 1409024, true},
      // (The client sends only what the page reads: bytes the host never
      // read would turn its close into a reset, which may cost the answer.)
      {"the rest held back", 4u << 20, 1u << 20, 0, false, 32768, 1u << 20, 1u << 20, false},
      {"a few bytes, then the rest held back", 4u << 20, 640u << 10, 128u << 10, false, 32768, 640u << 10,
       640u << 10, false},
      {"the client leaves", 4u << 20, 1536u << 10, 0, true, 32768, 4u << 20, 1536u << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = PatternBody(c.size);
    Client client(host_->port());
    ASSERT_TRUE(client.Connected());
    std::string head = "POST /count.asp?piece=" + std::to_string(c.piece) + "&bytes=" + std::to_string(c.bytes) +
                       " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n";
    ASSERT_TRUE(client.Send(head + body.substr(0, c.sent - c.late)));
    if (c.late > 0) {
      // The page has taken all there was and waits for more.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(client.Send(body.substr(c.sent - c.late, c.late)));
    }
    if (c.sent == c.size) {
      ASSERT_TRUE(client.Send(next));
    }
    std::string answer;
    const std::string expected = "total=" + std::to_string(c.size) + " got=" + std::to_string(c.got) +
                                 " sum=" + std::to_string(PieceChecksum(body, c.got, c.piece));
    if (c.leave) {
      client.Close();
      // The host goes on serving, and the page saw the body end where the client left.
      EXPECT_EQ(Curl(*host_, "/static.txt").status, 200);
      continue;
    }
    // Answered (and, when the connection is not kept, closed) while a
    // client holding the rest back still waits.
    EXPECT_TRUE(client.ReadUntilClosed(answer)) << answer;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find(expected), std::string::npos) << answer;
    EXPECT_EQ(answer.find("plain static text") != std::string::npos, c.kept) << answer;
  }
  EXPECT_EQ(Curl(*host_, "/hello.asp").status, 200);
}

// The chunk framing of body: chunks of piece(offset) bytes, each size followed
// by ext; then the last chunk and trailer, unless cut (then it stops there).
std::string ChunkedFraming(const std::string& body, const std::function<std::size_t(std::size_t)>& piece,
                           const std::string& ext, const std::string& trailer, std::size_t cut = std::string::npos) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size() && at < cut;) {
    std::size_t n = std::min(piece(at), body.size() - at);
    std::snprintf(size, sizeof size, "%zx", n);
    out += size + ext + "\r\n" + body.substr(at, n) + "\r\n";
    at += n;
  }
  if (cut == std::string::npos) out += "0" + ext + "\r\n" + trailer + "\r\n";
  return out;
}

// A chunked body longer than the first MiB is received ahead of the page past
// it: every byte arrives in order whatever the framing (1-byte chunks,
// extensions, one chunk longer than the read-ahead's ring, trailers), the
// request after it on the connection is answered, a chunk rule broken or the
// body limit passed after the first MiB still gets the host's 400 or 413, and
// a client that leaves halfway ends the page's reading.
TEST(HttpChunkedReadAhead, ChunkedBodiesArriveWholeAndLeaveTheConnectionSound) {
  Host host({"--max-body", std::to_string(4u << 20)});
  ASSERT_NE(host.port(), 0) << host.Log();
  const std::string next = "GET /static.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::size_t mib = 1u << 20;
  struct Case {
    const char* name;
    std::size_t size;  // the body's length
    std::function<std::size_t(std::size_t)> piece;
    const char* ext;
    const char* trailer;
    std::size_t cut;    // where the framing breaks off (npos: whole)
    const char* after;  // what the client sends after the cut ("" with leave: nothing, it leaves)
    std::size_t pageRead;
    const char* status;  // "" when the client leaves
  } cases[] = {
      {"odd chunks, then 1-byte chunks with extensions, trailers", 5 * mib / 2,
       [](std::size_t at) -> std::size_t { return at < 20 * 65521 ? 65521 : at < 20 * 65521 + 4096 ? 1 : 10007; },
       ";x=1;y=\"two\"", "X-Check: 1\r\nX-More: two\r\n", std::string::npos, "", 10007, "HTTP/1.1 200"},
      {"one chunk longer than the ring", 3 * mib, [&](std::size_t at) -> std::size_t { return at == 0 ? mib + 1 : 3 * mib; },
       "", "", std::string::npos, "", 32768, "HTTP/1.1 200"},
      {"3-byte chunks from the start", mib + mib / 4, [](std::size_t) -> std::size_t { return 3; }, "", "",
       std::string::npos, "", 4096, "HTTP/1.1 200"},
      {"a malformed chunk size past the first MiB", 2 * mib, [](std::size_t) -> std::size_t { return 50000; }, "", "",
       3 * mib / 2, "zz\r\n", 32768, "HTTP/1.1 400"},
      {"the body limit passed past the first MiB", 5 * mib, [](std::size_t) -> std::size_t { return 65536; }, "", "",
       std::string::npos, "", 32768, "HTTP/1.1 413"},
      {"the client leaves halfway", 3 * mib, [](std::size_t) -> std::size_t { return 40000; }, "", "", 3 * mib / 2, "",
       32768, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = PatternBody(c.size);
    Client client(host.port());
    ASSERT_TRUE(client.Connected());
    std::string request = "POST /stream_echo.asp?piece=" + std::to_string(c.pageRead) +
                          " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          ChunkedFraming(body, c.piece, c.ext, c.trailer, c.cut) + c.after;
    const bool whole = c.cut == std::string::npos;
    const bool refused = std::string(c.status) != "HTTP/1.1 200";
    if (!refused) request += next;
    // (A refused body is answered while the client still sends: a send cut
    // short by the host's close is expected there.)
    const bool sent = client.Send(request);
    if (!refused) {
      ASSERT_TRUE(sent);
    }
    if (*c.status == '\0') {
      client.Close();
      EXPECT_EQ(Curl(host, "/static.txt").status, 200);
      continue;
    }
    std::string answer;
    client.ReadUntilClosed(answer);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 400);
    if (refused) {
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer.substr(0, 400);
      continue;
    }
    ASSERT_TRUE(whole);
    const std::size_t start = answer.find("\r\n\r\n");
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(answer.compare(start + 4, body.size(), body) == 0) << answer.size();
    EXPECT_NE(answer.find("plain static text", start + 4 + body.size()), std::string::npos);
  }
  EXPECT_EQ(Curl(host, "/hello.asp").status, 200);
}

// Waits (up to 20 s) until the host's descriptors are back to a count.
bool DescriptorsReturnTo(const Host& host, int count) {
  for (int i = 0; i < 200; ++i) {
    if (host.OpenDescriptors() <= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Idle connections and connections trickling their heads hold no page
// worker: with many of each open, a page is still answered, and the host's
// descriptors come back once the clients leave.
TEST(HttpConnections, IdleAndTricklingClientsLeaveThePagesAnswering) {
  // The test's own side needs a descriptor per connection.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr int kIdle = 600, kTrickling = 40;
  if (limit.rlim_cur < kIdle + kTrickling + 64) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kIdle + kTrickling + 64);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  Host host({"--threads", "2", "--max-connections-per-address", "2000"});
  ASSERT_NE(host.port(), 0) << host.Log();
  ASSERT_EQ(Curl(host, "/hello.asp").status, 200);
  int before = host.OpenDescriptors();
  {
    std::vector<std::unique_ptr<Client>> idle, trickling;
    for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Client>(host.port()));
    const std::string head = "GET /hello.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (int i = 0; i < kTrickling; ++i) {
      trickling.push_back(std::make_unique<Client>(host.port()));
      trickling.back()->Send(head.substr(0, 10));
    }
    for (auto& c : idle) ASSERT_TRUE(c->Connected());
    // Another byte of every trickling head while the page is asked for.
    for (int round = 0; round < 3; ++round) {
      for (auto& c : trickling) c->Send(head.substr(10 + static_cast<std::size_t>(round), 1));
      Reply page = Curl(host, "/hello.asp", "--max-time 20");
      EXPECT_EQ(page.status, 200) << "round " << round;
      EXPECT_NE(page.body.find("Answer: 42"), std::string::npos) << "round " << round;
    }
  }
  EXPECT_TRUE(DescriptorsReturnTo(host, before)) << host.OpenDescriptors() << " open, " << before << " before";
}

// The requests of one connection are answered in order, each once, whether
// they come together (pipelined), while a page still runs, at once after the
// last answer (the worker that served it waits for them) or later (the
// connection went back to the event loop), and in any mix of these.
TEST_F(HttpTest, RequestsOfOneConnectionAreAnsweredInOrderWhereverTheyWait) {
  // The nth request of a connection, its answer tagged n.
  auto request = [](int n, bool last) {
    std::string tag = "t" + std::to_string(n);
    std::string close = last ? "Connection: close\r\n" : "";
    switch (n % 4) {
      case 0:
        return "GET /hello.asp?q=" + tag + " HTTP/1.1\r\nHost: x\r\n" + close + "\r\n";
      case 1:
        return "GET /busy.asp?ms=40&q=" + tag + " HTTP/1.1\r\nHost: x\r\n" + close + "\r\n";
      case 2:
        return "POST /echo.asp HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(tag.size() + 3) + "\r\n" +
               close + "\r\nq=" + tag + ";";
      default:
        return "GET /busy.asp?ms=0&q=" + tag + " HTTP/1.1\r\nHost: x\r\n" + close + "\r\n";
    }
  };
  constexpr int kTogether = -1;  // sent with the one before, in one write
  constexpr int kAnswered = -2;  // sent once the one before is answered, at once
  struct Case {
    const char* name;
    // Before each request after the first: kTogether, kAnswered, n > 0 for n ms
    // after sending the one before, -n (n > 2) for n ms after its answer.
    std::vector<int> waits;
  } cases[] = {
      {"pipelined", {kTogether, kTogether, kTogether, kTogether, kTogether, kTogether, kTogether}},
      {"each at once after the last answer", {kAnswered, kAnswered, kAnswered, kAnswered, kAnswered, kAnswered}},
      {"each 60 ms after the last answer", {-60, -60, -60, -60, -60}},
      {"while the pages run", {15, 5, 30, 1, 10, 25, 3}},
      {"mixed", {kAnswered, kTogether, -60, kTogether, 10, kAnswered, -30, kTogether, 5, -60, kAnswered}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int count = static_cast<int>(c.waits.size()) + 1;
    Client client(host_->port());
    ASSERT_TRUE(client.Connected());
    std::string answer, pending = request(0, false);
    int answered = 0;  // answers read so far
    for (int n = 1; n <= count; ++n) {
      int wait = n < count ? c.waits[static_cast<std::size_t>(n - 1)] : 0;
      if (n < count && wait == kTogether) {
        pending += request(n, n == count - 1);
        continue;
      }
      ASSERT_TRUE(client.Send(pending));
      pending.clear();
      if (n == count) break;
      if (wait == kAnswered || wait < -2) {
        answered = n;
        ASSERT_TRUE(client.ReadUntil(answer, "HTTP/1.1 200", static_cast<std::size_t>(answered))) << answer;
        if (wait < -2) std::this_thread::sleep_for(std::chrono::milliseconds(-wait));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      }
      pending = request(n, n == count - 1);
    }
    ASSERT_TRUE(client.ReadUntilClosed(answer)) << answer;
    std::size_t at = 0, answers = 0;
    for (std::size_t h = answer.find("HTTP/1.1 "); h != std::string::npos; h = answer.find("HTTP/1.1 ", h + 1)) {
      EXPECT_EQ(answer.compare(h, 12, "HTTP/1.1 200"), 0) << answer.substr(h, 40);
      ++answers;
    }
    EXPECT_EQ(answers, static_cast<std::size_t>(count)) << answer;
    for (int n = 0; n < count; ++n) {
      std::size_t found = answer.find("q=t" + std::to_string(n) + (n % 4 == 0 ? " " : ";"), at);
      ASSERT_NE(found, std::string::npos) << "answer " << n << " missing or out of order:\n" << answer;
      at = found;
    }
  }
}

// The next request's head begun while the page runs and finished later (the
// worker that answered takes what has come, and the rest arrives after it has
// looked), or a whole request and the start of another: every request is
// answered, in order.
TEST_F(HttpTest, ANextHeadBegunWhileThePageRunsIsAnsweredWhenComplete) {
  const std::string busy = "GET /busy.asp?ms=80&q=b HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string during;  // sent while the page runs
    std::string after;   // sent once its answer has come
  } cases[] = {
      {"head in two", "GET /hel", "lo.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"head without its end", "GET /hello.asp HTTP/1.1\r\nHost: x\r\n", "Connection: close\r\n\r\n"},
      {"a whole request and a part",
       "GET /busy.asp?ms=0&q=c HTTP/1.1\r\nHost: x\r\n\r\nGET /hello.asp HTTP/1.1\r\nHo",
       "st: x\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(host_->port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(busy));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client.Send(c.during));
    std::string answer;
    ASSERT_TRUE(client.ReadUntil(answer, "HTTP/1.1 200", 1)) << answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_TRUE(client.Send(c.after));
    ASSERT_TRUE(client.ReadUntilClosed(answer)) << answer;
    std::size_t answers = 0;
    for (std::size_t h = answer.find("HTTP/1.1 "); h != std::string::npos; h = answer.find("HTTP/1.1 ", h + 1)) {
      EXPECT_EQ(answer.compare(h, 12, "HTTP/1.1 200"), 0) << answer.substr(h, 40);
      ++answers;
    }
    const std::size_t expected = c.during.find("q=c") != std::string::npos ? 3 : 2;
    EXPECT_EQ(answers, expected) << answer;
    EXPECT_NE(answer.find("q=b"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Answer: 42"), std::string::npos) << answer;
  }
}

// A client that leaves while its page runs, while the worker that answered it
// waits for its next request, after the connection went back to the event
// loop, or with pipelined requests still unanswered: the host closes its side,
// keeps no descriptor and goes on serving.
TEST(HttpConnections, ClientsLeavingAtAnyPointOfARequestLeaveNothingBehind) {
  Host host({"--threads", "2"});
  ASSERT_NE(host.port(), 0) << host.Log();
  ASSERT_EQ(Curl(host, "/hello.asp").status, 200);
  const int before = host.OpenDescriptors();
  const std::string busy = "GET /busy.asp?ms=100&q=b HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string quick = "GET /hello.asp HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string send;
    std::size_t answers;  // read before leaving
    int pauseMs;          // then this long before leaving
  } cases[] = {
      {"while the page runs", busy, 0, 30},
      {"at once after the answer", quick, 1, 0},
      {"after the worker let go", quick, 1, 60},
      {"with pipelined requests unanswered", busy + busy + quick + busy, 1, 10},
      {"with half a request sent", quick + "GET /hel", 1, 0},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Client client(host.port());
      ASSERT_TRUE(client.Send(c.send));
      std::string answer;
      if (c.answers > 0) {
        ASSERT_TRUE(client.ReadUntil(answer, "HTTP/1.1 200", c.answers)) << answer;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
    }
  }
  EXPECT_TRUE(DescriptorsReturnTo(host, before)) << host.OpenDescriptors() << " open, " << before << " before";
  Reply page = Curl(host, "/hello.asp");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Answer: 42"), std::string::npos);
}

// Small static files kept in memory are answered without a worker. Requests
// for one sent together are answered in order and whole while the client reads
// only later (the socket takes part of an answer, the rest follows as the
// client reads); a client that stops reading holds up no page, and is dropped
// after the send time-out, leaving no descriptor behind.
TEST(HttpConnections, KeptFilesReachSlowReadersWholeAndInOrder) {
  TempDir dir;
  fs::path site = dir.path() / "site";
  fs::create_directories(site);
  std::string content(60000, 'k');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 91) % 26);
  content.replace(content.size() - 5, 5, "#END#");
  std::ofstream(site / "kept.txt", std::ios::binary) << content;
  std::ofstream(site / "page.asp") << "<%= \"page\" %>";
  // Files changed within the last moments are not kept: let it settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The reader's host waits as long as it usually does; the stalled
  // client's drops it after a second without room.
  Host host({"--root", site.string(), "--threads", "1"});
  Host strict({"--root", site.string(), "--threads", "1", "--send-timeout", "1"});
  ASSERT_NE(host.port(), 0) << host.Log();
  ASSERT_NE(strict.port(), 0) << strict.Log();
  for (Host* h : {&host, &strict}) {
    ASSERT_EQ(Curl(*h, "/kept.txt").body, content);  // kept from now on
    ASSERT_EQ(Curl(*h, "/page.asp").body, "page");
  }
  const int before = strict.OpenDescriptors();
  constexpr std::size_t kRequests = 100;  // 6 MB: more than the two sockets hold
  std::string requests;
  for (std::size_t i = 0; i < kRequests; ++i) {
    requests += "GET /kept.txt?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  {
    Client reader(host.port(), 16384);
    ASSERT_TRUE(reader.Send(requests));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the host fills the socket and waits
    std::string answers;
    for (std::size_t ends = 0, counted = 0; ends < kRequests;) {
      ASSERT_TRUE(reader.ReadSome(answers, 1 << 20)) << answers.size();
      for (std::size_t at; (at = answers.find("#END#", counted)) != std::string::npos; counted = at + 5) ++ends;
      counted = std::max(counted, answers.size() > 4 ? answers.size() - 4 : 0);
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < kRequests; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(answers.compare(at, 17, "HTTP/1.1 200 OK\r\n"), 0);
      std::size_t body = answers.find("\r\n\r\n", at);
      ASSERT_NE(body, std::string::npos);
      EXPECT_NE(answers.substr(at, body - at).find("Content-Length: 60000\r\n"), std::string::npos);
      EXPECT_TRUE(answers.compare(body + 4, content.size(), content) == 0);
      at = body + 4 + content.size();
    }
    EXPECT_EQ(at, answers.size());
  }
  {
    Client stalled(strict.port(), 16384);
    ASSERT_TRUE(stalled.Send(requests));
    std::string first;
    ASSERT_TRUE(stalled.ReadSome(first, 100));  // answering has begun
    EXPECT_EQ(Curl(strict, "/page.asp").body, "page");
    EXPECT_TRUE(DescriptorsReturnTo(strict, before)) << strict.OpenDescriptors() << " open, " << before << " before";
  }
  // Each request was logged; the stalled client's stop short of the last.
  EXPECT_NE(host.Log().find("\"GET /kept.txt?n=99 HTTP/1.1\" 200 60000 "), std::string::npos);
  std::string log = strict.Log();
  EXPECT_NE(log.find("\"GET /kept.txt?n=0 HTTP/1.1\" 200 "), std::string::npos) << log;
  EXPECT_EQ(log.find("?n=99 "), std::string::npos) << log;
}

// Each named limit, with a small setting, ends what it limits.
TEST(HttpConnections, TimeLimitsEndWhatTheyLimit) {
  Host host({"--header-timeout", "1", "--keep-alive", "1", "--body-timeout", "1"});
  ASSERT_NE(host.port(), 0) << host.Log();
  {
    // A head that never completes: 408, then closed.
    Client c(host.port());
    ASSERT_TRUE(c.Send("GET /hello.asp HTTP/1.1\r\nHost: x\r\n"));
    std::string answer;
    EXPECT_TRUE(c.ReadUntilClosed(answer));
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
  }
  {
    // A connection that never sends: closed with nothing said.
    Client c(host.port());
    std::string answer;
    EXPECT_TRUE(c.ReadUntilClosed(answer));
    EXPECT_EQ(answer, "");
  }
  {
    // A kept-alive connection: its answer, then closed when idle.
    Client c(host.port());
    ASSERT_TRUE(c.Send("GET /hello.asp HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(c.ReadUntilClosed(answer));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: keep-alive"), std::string::npos) << answer;
  }
  {
    // A body that stalls while the page reads it: the page sees its end,
    // the connection closes.
    Client c(host.port());
    ASSERT_TRUE(c.Send("POST /count.asp HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123456789"));
    std::string answer;
    EXPECT_TRUE(c.ReadUntilClosed(answer));
    EXPECT_NE(answer.find("total=100000 got=10 "), std::string::npos) << answer;
    // The head the page sends after the stall says so.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Connection: keep-alive"), std::string::npos) << answer;
  }
  EXPECT_EQ(Curl(host, "/hello.asp").status, 200);
}

// A page that answers without reading the body: whatever the client still
// sends is read and dropped after the answer (lingering close), so the whole
// answer reaches a client that sends its whole body first and then reads,
// every time; the connection ends with a clean end of stream, not a reset.
// Ten clients at once, so that the host is loaded too.
TEST(HttpLingeringClose, EveryAnswerArrivesWholeWhateverTheBodyLeftUnread) {
  Host host;
  ASSERT_NE(host.port(), 0) << host.Log();
  constexpr int kTimes = 50, kClients = 10;
  for (std::size_t size : {std::size_t{0}, std::size_t{256 * 1024 + 1}, std::size_t{5u << 20}}) {
    SCOPED_TRACE("unread body of " + std::to_string(size) + " bytes");
    const std::string request = "POST /refuse.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(size) + "\r\n\r\n" + std::string(size, 'b');
    std::atomic<int> whole{0};
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; i < kTimes / kClients; ++i) {
          int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr = LoopbackAddress(static_cast<unsigned short>(host.port()));
          if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            failures[t] = "connect failed";
            close(fd);
            continue;
          }
          std::size_t sent = 0;
          while (sent < request.size()) {
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
          std::string answer;
          ssize_t n = 0;
          char buf[65536];
          timeval wait{30, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
          while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
          int error = errno;
          close(fd);
          const std::size_t end = answer.find("\r\n\r\n");
          const std::size_t length = answer.find("Content-Length: ");
          bool ok = sent == request.size() && n == 0 && answer.rfind("HTTP/1.1 403", 0) == 0 &&
                    end != std::string::npos && length != std::string::npos &&
                    answer.size() - end - 4 == std::stoul(answer.substr(length + 16)) &&
                    answer.find("000511xxx") != std::string::npos;
          if (ok) {
            ++whole;
          } else {
            failures[t] = "sent " + std::to_string(sent) + " of " + std::to_string(request.size()) + ", read " +
                          std::to_string(answer.size()) + " bytes, " + (n == 0 ? "end of stream" : strerror(error));
          }
        }
      });
    }
    for (auto& c : clients) c.join();
    std::string why;
    for (auto& f : failures) why += f.empty() ? "" : f + "\n";
    EXPECT_EQ(whole.load(), kTimes) << why;
  }
  // curl stops sending once the refusal arrives, and gets the answer too.
  TempDir dir;
  const fs::path body = dir.path() / "body";
  std::ofstream(body, std::ios::binary) << std::string(5u << 20, 'c');
  for (int i = 0; i < 10; ++i) {
    Reply r = Curl(host, "/refuse.asp", "-H 'Expect:' --data-binary @'" + body.string() + "'");
    EXPECT_EQ(r.status, 403) << i;
    EXPECT_EQ(r.body.size(), 32u * 1024) << i;
  }
}

// The minimum data rates: 8 uploads trickling their bodies and 8 clients
// reading a long answer slowly take every page worker, but fall below the
// rates (made small here: a second of grace, one-second windows) and are
// dropped; a page on a fresh connection is answered then, long before the
// per-read and per-write time-outs (set to minutes) would free a worker. An
// upload well above the rate, paused now and then, passes whole.
TEST(HttpConnections, ClientsBelowTheMinimumRatesAreDroppedAndFreeTheirWorkers) {
  Host host({"--threads", "8", "--body-timeout", "600", "--send-timeout", "600", "--min-body-rate", "100000",
             "--min-send-rate", "100000", "--rate-grace", "1", "--rate-window", "1"});
  ASSERT_NE(host.port(), 0) << host.Log();
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 16; ++i) {
    slow.emplace_back([&, i] {
      Client c(host.port());
      bool upload = i % 2 == 0;
      // Half the uploads are received ahead of the page (4 MiB), half read from the socket.
      std::string length = i % 4 == 0 ? "4194304" : "100000";
      if (!c.Send(upload ? "POST /count.asp HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\nab"
                         : "GET /big.asp HTTP/1.1\r\nHost: x\r\n\r\n")) {
        return;
      }
      // A byte every 200 ms, or 1 KiB read every 200 ms, until the test ends.
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string some;
        if (upload ? !c.Send("c") : !c.ReadSome(some, 1024)) return;
      }
    });
  }
  // The slow clients have their workers (or wait for one) before the page is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Reply page = Curl(host, "/hello.asp", "--max-time 60");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Answer: 42"), std::string::npos);
  // Every slow request ends (its log line is written when its worker is
  // done), none served to the end.
  auto count = [](const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string uploads = "\"POST /count.asp HTTP/1.1\" ", downloads = "\"GET /big.asp HTTP/1.1\" ";
  std::string log = host.Log();
  for (int i = 0; i < 600 && count(log, uploads) + count(log, downloads) < 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = host.Log();
  }
  stop = true;
  for (auto& t : slow) t.join();
  EXPECT_EQ(count(log, uploads), 8u) << log;
  EXPECT_EQ(count(log, downloads), 8u) << log;
  for (std::size_t at = log.find(downloads); at != std::string::npos; at = log.find(downloads, at + 1)) {
    std::istringstream fields(log.substr(at + downloads.size()));
    long long status = 0, bytes = 0;
    fields >> status >> bytes;
    EXPECT_LT(bytes, 64ll << 20) << log;
  }
  for (std::size_t at = log.find(uploads); at != std::string::npos; at = log.find(uploads, at + 1)) {
    EXPECT_EQ(log.substr(at + uploads.size(), 3), "200") << log;
  }

  // Fast enough with pauses: 2 MiB in 64 KiB pieces every 50 ms (about 1.3 MB
  // a second), with a pause of 300 ms every 8 pieces.
  const std::string body = PatternBody(2u << 20);
  Client c(host.port());
  ASSERT_TRUE(c.Send("POST /count.asp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  for (std::size_t at = 0, n = 0; at < body.size(); at += 65536, ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(n % 8 == 7 ? 300 : 50));
    ASSERT_TRUE(c.Send(body.substr(at, 65536)));
  }
  std::string answer;
  EXPECT_TRUE(c.ReadUntilClosed(answer));
  EXPECT_NE(answer.find("total=2097152 got=2097152 sum=" + std::to_string(PieceChecksum(body, body.size(), 32768))),
            std::string::npos)
      << answer;
}

TEST(HttpConnections, ConnectionLimitsMakeRoomOrRefuse) {
  {
    // At the total, the longest-idle connection makes room for a new one.
    Host host({"--max-connections", "3"});
    ASSERT_NE(host.port(), 0) << host.Log();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
      idle.push_back(std::make_unique<Client>(host.port()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted in this order
    }
    Reply page = Curl(host, "/hello.asp", "--max-time 20");
    EXPECT_EQ(page.status, 200);
    std::string rest;
    EXPECT_TRUE(idle[0]->ReadUntilClosed(rest));
    EXPECT_EQ(rest, "");
  }
  {
    // Each connection over the total closes the longest-idle one, whichever
    // event loop holds it (connections go to the loops in turn).
    Host host({"--max-connections", "3", "--keep-alive", "60"});
    ASSERT_NE(host.port(), 0) << host.Log();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(std::make_unique<Client>(host.port()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // idle in this order
      if (i < 3) continue;
      std::string rest;
      EXPECT_TRUE(clients[i - 3]->ReadUntilClosed(rest)) << "connection " << i - 3;
      EXPECT_EQ(rest, "");
    }
  }
  {
    // Over the per-address limit: 503 and closed; room again once one leaves.
    Host host({"--max-connections-per-address", "2"});
    ASSERT_NE(host.port(), 0) << host.Log();
    auto first = std::make_unique<Client>(host.port());
    Client second(host.port());
    Client third(host.port());
    std::string answer;
    EXPECT_TRUE(third.ReadUntilClosed(answer));
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    first.reset();
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
      status = Curl(host, "/hello.asp", "--max-time 20").status;
      if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
    EXPECT_NE(host.Log().find("over the limit of 2 per address"), std::string::npos) << host.Log();
  }
}

// With no descriptor left the host cannot accept: it says so once, waits
// instead of spinning, leaks nothing, and answers again once clients leave.
TEST(HttpConnections, RunningOutOfDescriptorsPausesAcceptingAndRecovers) {
  // The sanitizers check virtual calls with a pipe of their own, which they
  // cannot make while the host has no descriptor left.
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  Host host({"--max-connections", "1000"}, 64);
  ASSERT_NE(host.port(), 0) << host.Log();
  const int listening = host.OpenSockets();
  ASSERT_EQ(Curl(host, "/hello.asp").status, 200);
  // The host closes curl's connection once it reads its end; were that late,
  // the descriptor it frees would end the pause below.
  for (int i = 0; i < 400 && host.OpenSockets() != listening; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(host.OpenSockets(), listening);
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Client>(host.port()));
    for (int i = 0; i < 200 && count(host.Log(), "accepting paused") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several retries
    // Said once while nothing frees a descriptor.
    std::string log = host.Log();
    EXPECT_EQ(count(log, "accepting paused: no descriptors left"), 1u) << log;
    EXPECT_EQ(count(log, "accepting again"), 0u) << log;
  }
  Reply page = Curl(host, "/hello.asp", "--max-time 20");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Answer: 42"), std::string::npos);
  // The connections that waited in the backlog may fill the table once more
  // while the host closes them: every pause ends with a recovery.
  std::string log = host.Log();
  EXPECT_EQ(count(log, "accepting paused: no descriptors left"), count(log, "accepting again")) << log;
}

// Start says why the server cannot serve, as a Status.
TEST(HttpServerStart, FailuresComeBackAsAStatus) {
  using velk::asp::HttpServer;
  using velk::asp::ServerSettings;
  ServerSettings settings;
  settings.root = VELK_ASP_SITE;
  settings.port = 0;
  settings.threads = 1;
  {
    ServerSettings missing = settings;
    missing.root = "/nonexistent/site";
    HttpServer server(missing);
    velk::Status started = server.Start();
    EXPECT_EQ(started.code(), ERROR_PATH_NOT_FOUND);
    EXPECT_NE(velk::Utf16ToUtf8(started.text()).find("/nonexistent/site"), std::string::npos);
  }
  {
    ServerSettings bad = settings;
    bad.listen = "not-an-address";
    HttpServer server(bad);
    EXPECT_EQ(server.Start().code(), ERROR_INVALID_PARAMETER);
  }
  {
    unsigned short port = 0;
    int taken = BindLoopback(&port);
    ASSERT_EQ(listen(taken, 1), 0);
    ServerSettings busy = settings;
    busy.port = port;
    HttpServer server(busy);
    velk::Status started = server.Start();
    close(taken);
    EXPECT_EQ(started.code(), WSAEADDRINUSE);
    EXPECT_NE(velk::Utf16ToUtf8(started.text()).find("cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
  }
  HttpServer server(settings);
  ASSERT_TRUE(server.Start().ok());
  EXPECT_NE(server.Port(), 0);
  server.Stop();
}

void Register(const char* library) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(lib, "DllRegisterServer"));
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(reg(), S_OK);
}

// The test components registered in a registry of the test's own, which the host reads.
class ComPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registry_ = new TempDir();
    setenv("VELK_REGISTRY_DIR", registry_->path().c_str(), 1);
    Register(VELK_HOOKS_LIBRARY);
#ifdef VELK_TESTCALC_LIBRARY
    Register(VELK_TESTCALC_LIBRARY);
#endif
    host_ = new Host();
  }
  static void TearDownTestSuite() {
    delete host_;
    delete registry_;
    unsetenv("VELK_REGISTRY_DIR");
  }
  static TempDir* registry_;
  static Host* host_;
};
TempDir* ComPages::registry_ = nullptr;
Host* ComPages::host_ = nullptr;

TEST_F(ComPages, PageHooksGetTheIntrinsicsAndRunAroundThePage) {
  Reply r = Curl(*host_, "/hooks.asp", "--data-binary 'abcdefghijklmnopqrstuvwxyz'");
  ASSERT_EQ(r.status, 200) << r.body << host_->Log();
  EXPECT_EQ(r.body, "start:26;timeout:600;body:abcdefghijklmnopqrstuvwxyz;[end]");
}

// Pages on one worker thread share its script heap: nothing of a page (its
// globals, functions, changed or replaced built-ins, components it kept) is
// seen by the next, and its components are released when it ends.
TEST_F(ComPages, NothingOfAPageReachesTheNext) {
  Host one({"--threads", "1"});
  const std::string pristine = "start:0;undefined|undefined|undefined|undefined|undefined|||t|1|function|5||1|false|false|5007\n[end]";
  struct Step {
    const char* path;
    std::string expect;
  };
  const Step steps[] = {
      {"/heap_check.asp", pristine},
      {"/heap_globals.asp", "start:0;start:0;globals:2\n[end][end]"},  // globals only: the heap stays
      {"/heap_check.asp", pristine},
      {"/heap_dirty.asp", "start:0;dirty:1\n[end]"},  // built-ins changed: the heap is replaced
      {"/heap_check.asp", pristine},
      {"/heap_globals.asp", "start:0;start:0;globals:2\n[end][end]"},
      {"/heap_dirty.asp", "start:0;dirty:1\n[end]"},
      {"/runtime_error.asp", ""},  // a failed page: the heap is replaced
      {"/heap_check.asp", pristine},
      {"/heap_check.asp", pristine},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path);
    Reply r = Curl(one, step.path);
    if (step.expect.empty()) {
      EXPECT_EQ(r.status, 500);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body << one.Log();
    EXPECT_EQ(r.body, step.expect);
  }
}

// Off the request path the host asks its component libraries' DllCanUnloadNow
// every --unload-check seconds (the data cache purges then), and unloads none:
// the count a page reads lives in the library.
TEST_F(ComPages, TheHostAsksItsLibrariesToUnloadPeriodically) {
  Host one({"--threads", "1", "--unload-check", "1"});
  auto checks = [&] {
    Reply r = Curl(one, "/unload_checks.asp");
    EXPECT_EQ(r.status, 200) << r.body << one.Log();
    return std::atoi(r.body.c_str() + r.body.find(';') + 1);
  };
  int first = checks();
  int later = first;
  for (int i = 0; i < 100 && later < first + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later = checks();
  }
  EXPECT_GE(later, first + 2);
}

#ifdef VELK_TESTCALC_LIBRARY
TEST_F(ComPages, ObjectByProgIdWithPropertiesMethodsCollectionsAndErrors) {
  Reply r = Curl(*host_, "/com.asp");
  ASSERT_EQ(r.status, 200) << r.body << host_->Log();
  EXPECT_EQ(r.body,
            "\nnumber|5|50|7.5|pocket|3|two|2|one+two+three|0..4:0,1,2,3,4||80040300/it broke/Velk.TestCalc.1|80070057");
}

// A class registered or unregistered by another process while the host runs
// is seen by the next page that creates it, on the same worker.
TEST_F(ComPages, RegistrationsWhileTheHostRunsAreSeenByTheNextPage) {
  Host one({"--threads", "1"});
  char16_t clsid[64] = {};
  DWORD size = sizeof clsid;
  ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, u"Velk.TestCalc\\CLSID", nullptr, RRF_RT_REG_SZ, nullptr, clsid, &size),
            ERROR_SUCCESS);
  auto page = [&] {
    Reply r = Curl(one, "/progid_later.asp");
    EXPECT_EQ(r.status, 200) << r.body << one.Log();
    return r.body;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(page(), "\nnot made\n");
    EXPECT_EQ(page(), "\nnot made\n");  // looked up again, not remembered
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Velk.TestCalcLater\\CLSID", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid), size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(page(), "\nmade:5\n");
    EXPECT_EQ(page(), "\nmade:5\n");
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Velk.TestCalcLater"), ERROR_SUCCESS);
  }
  EXPECT_EQ(page(), "\nnot made\n");
}

// A page's views and array handles that outlive it in a reference cycle
// are nothing to a later page on the same heap: when the engine collects them
// during that page, its own objects and arrays stay as they are.
TEST_F(ComPages, ViewsLeftInACycleLeaveTheNextPagesObjectsAlone) {
  Host one({"--threads", "1"});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Reply left = Curl(one, "/view_ring.asp");
    ASSERT_EQ(left.status, 200) << left.body << one.Log();
    EXPECT_EQ(left.body, "\nleft\n");
    Reply next = Curl(one, "/view_after_ring.asp");
    ASSERT_EQ(next.status, 200) << next.body << one.Log();
    EXPECT_EQ(next.body, "\n5|one|0,1,2,3\n");
  }
}

// A component's member on the left of an assignment is put with the call's
// arguments; a date's getVarDate goes to components as a VT_DATE.
TEST_F(ComPages, AssignmentToMemberCallsAndDates) {
  Reply r = Curl(*host_, "/com_assign.asp");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("three+|true|0|true|36893|438"), std::string::npos) << r.body;
}

// VT_DATE both ways: a script date goes as VT_DATE (7), one coming back is
// its milliseconds (new Date(v), arithmetic) and goes out as VT_DATE again;
// plain arithmetic on it is a number (VT_R8).
TEST_F(ComPages, DatesAsJScriptHoldsThem) {
  Reply r = Curl(*host_, "/dates.asp");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("7|7|7|0|true|true|true|5"), std::string::npos) << r.body;
}

TEST_F(ComPages, ByteArraysPassToBinaryWrite) {
  Reply r = Curl(*host_, "/com_bytes.asp");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(static_cast<unsigned char>(r.body[i]), i % 256);
}

TEST_F(ComPages, RequestFieldsReachComponentsAsStringLists) {
  Reply r = Curl(*host_, "/com_fields.asp?n=pocket&a=2&q=x&q=y", "--data 'f=posted'");
  ASSERT_EQ(r.status, 200) << r.body << host_->Log();
  EXPECT_EQ(r.body, "\npocket|3|x, y|[]|posted\n");
}

// Properties with arguments are called; numbers index collections by position.
TEST_F(ComPages, IndexedMembersAnswerValues) {
  Reply r = Curl(*host_, "/indexed.asp?q=p&q=r", "--data 'a=1&b=x&b=y'");
  ASSERT_EQ(r.status, 200) << r.body << host_->Log();
  EXPECT_EQ(r.body,
            "\nstart:11;pick=[all]\npick(2)=[item 2]\npick text=[<all>]\nform(1)=[1]\nform.item(2)=[x, y]\n"
            "form.item(name)=[x, y]\nform.key(1)=[a]\nqs(1)=[p, r]\nqs(1).item(2)=[r]\nqs(9)=[undefined]\n"
            "sv.item=[POST]\ncontents(i)=[indexed-a=first,indexed-b=2]\n\n[end]");
}

// An unknown member raises 438; an object without a default member is "object".
TEST_F(ComPages, UnknownMembersRaise438) {
  Reply r = Curl(*host_, "/com_errors.asp");
  ASSERT_EQ(r.status, 200) << r.body << host_->Log();
  EXPECT_EQ(r.body, "\nstart:0;object|800a01b6:Object doesn't support this property or method|800a01b6|false\n[end]");
}

TEST_F(ComPages, UncaughtComErrorsShowOnTheErrorPage) {
  Reply r = Curl(*host_, "/com_uncaught.asp");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Velk.TestCalc.1 error '80040300'"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("not caught"), std::string::npos);
  EXPECT_NE(r.body.find("/com_uncaught.asp</b>, line 4"), std::string::npos);
  Reply bad = Curl(*host_, "/bad_progid.asp");
  EXPECT_EQ(bad.body, "800401f3");
}
#endif

}  // namespace
