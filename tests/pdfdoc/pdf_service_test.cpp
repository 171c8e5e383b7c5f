// End to end: libvelkpdfc.so registered by velkregsvr into a private
// registry and driven late-bound as a page drives it, velkservice run as a
// program with its PDF server on a free loopback port, Debian's wkhtmltopdf
// and qpdf behind it. Every PDF is read back with pdfinfo, pdftotext and
// qpdf. Also: several pages at once while one job hangs on a page that never
// loads, and the service's stop ending that job's wkhtmltopdf.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/win32/utf.h"
#include "tests/support/loopback_port.h"
#include "tests/support/run_command.h"
#include "tests/pdfdoc/pdf_service_process.h"
#include "tests/shared/client_test_support.h"

namespace {

using velk::DispatchDriver;
using velk::Variant;

std::string BuildDir() {
  const char* dir = std::getenv("VELK_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

std::string Folder() {
  static const std::string folder = [] {
    const std::string f = std::filesystem::temp_directory_path() / ("velk-pdf-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(f);
    return f;
  }();
  return folder;
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("VELK_REGISTRY_DIR", (Folder() + "/registry").c_str(), 1);
    std::filesystem::create_directories(Folder() + "/registry");
    const std::string command = "'" + BuildDir() + "/bin/velkregsvr' /s '" + BuildDir() + "/lib/libvelkpdfc.so'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(service.Start(BuildDir() + "/bin/velkservice", Folder() + "/svc"));
  }
  void TearDown() override {
    service.Stop();
    std::filesystem::remove_all(Folder());
  }
  pdf_test::PdfService service;
};

Environment* const kEnvironment =
    static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

// A document made by ProgID and driven through IDispatch, as a page does.
class ScriptDocument {
 public:
  explicit ScriptDocument(const char16_t* progId = u"VELK.PdfDocument") {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    velk::ComPtr<IDispatch> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.ReceiveVoid()), S_OK);
    driver_ = std::make_unique<DispatchDriver>(object);
  }
  void Put(const char16_t* name, const Variant& value) { EXPECT_TRUE(driver_->Put(name, value).ok()) << "put"; }
  void PutOn(const char16_t* holder, const char16_t* name, const Variant& value) {
    auto held = driver_->Get(holder);
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(held.value.type(), VT_DISPATCH);
    EXPECT_TRUE(DispatchDriver(held.value.get().pdispVal).Put(name, value).ok());
  }
  bool Connect(unsigned short port, int timeoutSec) {
    auto r = driver_->Call(u"Connect", {Variant(static_cast<std::int32_t>(port)), Variant(timeoutSec)});
    return r.ok() && r.value.type() == VT_BOOL && r.value.get().boolVal == VARIANT_TRUE;
  }
  int Write(const std::string& path) {
    auto r = driver_->Call(u"Write", {Variant::FromUtf8(path)});
    EXPECT_TRUE(r.ok());
    return r.value.type() == VT_I4 ? r.value.get().lVal : -1;
  }
  void Close() { EXPECT_TRUE(driver_->Call(u"Close").ok()); }

 private:
  std::unique_ptr<DispatchDriver> driver_;
};

class PdfServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { CoInitialize(nullptr); }
  void TearDown() override { CoUninitialize(); }
};

const char kTwoPages[] =
    "<html><body><h1>Report \xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C</h1>"
    "<p style='page-break-after:always'>first page</p><p>second page \xED\x95\x9C\xEA\xB8\x80</p></body></html>";

TEST_F(PdfServiceTest, TheThreeClassesAreRegisteredWithVersionedProgIds) {
  for (const char16_t* progId : {u"VELK.PdfDocument", u"VELK.PdfDocument.1", u"VELK.PdfDocHeader",
                                 u"VELK.PdfDocHeader.1", u"VELK.PdfDocEncryptor", u"VELK.PdfDocEncryptor.1"}) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    velk::ComPtr<IDispatch> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.ReceiveVoid()), S_OK);
  }
}

TEST_F(PdfServiceTest, AKoreanTwoPageDocument) {
  ScriptDocument doc;
  doc.Put(u"BodyHtml", Variant::FromUtf8(kTwoPages));
  doc.Put(u"MarginTop", Variant(u"20mm"));
  doc.Put(u"Orientation", Variant(u"Landscape"));
  ASSERT_TRUE(doc.Connect(kEnvironment->service.Port(), 60));
  const std::string pdf = Folder() + "/korean.pdf";
  ASSERT_EQ(doc.Write(pdf), 0);
  // A second document on the same connection.
  doc.Put(u"Orientation", Variant(u"Portrait"));
  ASSERT_EQ(doc.Write(Folder() + "/second.pdf"), 0);
  doc.Close();
  const std::string info = RunCommand("pdfinfo '" + pdf + "'");
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_NE(info.find("842 x 595 pts (A4)"), std::string::npos) << info;
  const std::string text = RunCommand("pdftotext '" + pdf + "' -");
  EXPECT_NE(text.find("Report \xEB\xB3\xB4\xEA\xB3\xA0\xEC\x84\x9C"), std::string::npos) << text;
  EXPECT_NE(text.find("second page \xED\x95\x9C\xEA\xB8\x80"), std::string::npos) << text;
  EXPECT_NE(RunCommand("pdfinfo '" + Folder() + "/second.pdf'").find("595 x 842 pts (A4)"), std::string::npos);
}

TEST_F(PdfServiceTest, APasswordProtectedDocumentOpensOnlyWithItsPassword) {
  ScriptDocument doc;
  doc.Put(u"BodyHtml", Variant::FromUtf8(kTwoPages));
  doc.PutOn(u"Encryptor", u"UserPassword", Variant(u"reader pw"));
  doc.PutOn(u"Encryptor", u"OwnerPassword", Variant(u"owner pw"));
  doc.PutOn(u"Encryptor", u"Key", Variant(u"256 AES"));
  doc.PutOn(u"Encryptor", u"Modify", Variant(false));
  doc.PutOn(u"Encryptor", u"Options", Variant(u"--annotate=n @/etc/passwd"));
  ASSERT_TRUE(doc.Connect(kEnvironment->service.Port(), 60));
  const std::string pdf = Folder() + "/locked.pdf";
  ASSERT_EQ(doc.Write(pdf), 0);
  doc.Close();
  EXPECT_NE(RunCommand("pdfinfo '" + pdf + "' 2>&1").find("Incorrect password"), std::string::npos);
  EXPECT_NE(RunCommand("pdftotext -upw 'reader pw' '" + pdf + "' -").find("second page"), std::string::npos);
  EXPECT_NE(RunCommand("qpdf --check --password='reader pw' '" + pdf + "' 2>&1")
                .find("No syntax or stream encoding errors"),
            std::string::npos);
  const std::string encryption = RunCommand("qpdf --show-encryption --password='owner pw' '" + pdf + "'");
  EXPECT_NE(encryption.find("Supplied password is owner password"), std::string::npos) << encryption;
  EXPECT_NE(encryption.find("modify anything: not allowed"), std::string::npos) << encryption;
  EXPECT_NE(encryption.find("print high resolution: allowed"), std::string::npos) << encryption;
  EXPECT_NE(encryption.find("modify annotations: not allowed"), std::string::npos) << encryption;
  EXPECT_NE(encryption.find("AESv3"), std::string::npos);
}

// The permissions a page gives in Options win over the Modify switch, in
// either direction, as they would after it on qpdf's command line: the P
// value qpdf reads back from the PDF.
TEST_F(PdfServiceTest, PermissionOptionsWinOverTheModifySwitch) {
  const struct {
    bool modify;
    const char16_t* options;
    const char* p;
  } cases[] = {
      {true, u"--assemble=n --annotate=n", "P = -1060"},
      {false, u"--form=y", "P = -1068"},
      {true, u"", "P = -4"},
      {false, u"", "P = -1324"},
      {true, u"--modify=annotate", "P = -12"},
      {false, u"--modify=form --annotate=y", "P = -12"},
  };
  for (const char* key : {"128 AES", "256 AES"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(key) + " " + velk::Utf16ToUtf8(c.options) + (c.modify ? " modify" : ""));
      ScriptDocument doc;
      doc.Put(u"BodyHtml", Variant(u"<p>permissions</p>"));
      doc.PutOn(u"Encryptor", u"UserPassword", Variant(u"reader"));
      doc.PutOn(u"Encryptor", u"OwnerPassword", Variant(u"owner"));
      doc.PutOn(u"Encryptor", u"Key", Variant::FromUtf8(key));
      doc.PutOn(u"Encryptor", u"Modify", Variant(c.modify));
      doc.PutOn(u"Encryptor", u"Options", Variant(c.options));
      ASSERT_TRUE(doc.Connect(kEnvironment->service.Port(), 60));
      const std::string pdf = Folder() + "/permissions.pdf";
      ASSERT_EQ(doc.Write(pdf), 0);
      doc.Close();
      const std::string encryption = RunCommand("qpdf --show-encryption --password=owner '" + pdf + "'");
      EXPECT_NE(encryption.find(std::string(c.p) + "\n"), std::string::npos) << encryption;
    }
  }
}

TEST_F(PdfServiceTest, FailuresComeBackAsResultCodes) {
  ScriptDocument doc;
  ASSERT_TRUE(doc.Connect(kEnvironment->service.Port(), 60));
  // Nothing to print: a cover alone.
  doc.Put(u"CoverHtml", Variant(u"<p>cover</p>"));
  EXPECT_EQ(doc.Write(Folder() + "/none.pdf"), 103);
  // Debian's wkhtmltopdf cannot put a cover before the body.
  doc.Put(u"BodyHtml", Variant(u"<p>body</p>"));
  EXPECT_EQ(doc.Write(Folder() + "/cover.pdf"), 104);
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/cover.pdf"));
  doc.Close();
}

// Accepts connections and never answers: a page that never finishes loading.
// Counts the connections that the peer closed.
class HangingWebServer {
 public:
  HangingWebServer()
      : server_([this](int fd, const std::atomic<bool>& stop) {
          accepted_.fetch_add(1);
          char block[4096];
          while (!stop.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (recv(fd, block, sizeof block, 0) <= 0) {
              closed_.fetch_add(1);
              return;
            }
          }
        }) {}
  unsigned short Port() const { return server_.Port(); }
  int Accepted() const { return accepted_.load(); }
  int Closed() const { return closed_.load(); }

 private:
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  client_test::LoopbackServer server_;
};

// The processes whose command line holds text.
std::vector<int> ProcessesWith(const std::string& text) {
  std::vector<int> pids;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* e = readdir(proc)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      // A process may end between the listing and the read (ESRCH): then it
      // holds nothing. Read with stdio: the stream's buffer throws on it.
      std::string line;
      if (std::FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "rb")) {
        char piece[4096];
        for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, in)) > 0;) line.append(piece, n);
        std::fclose(in);
      }
      if (line.find(text) != std::string::npos) pids.push_back(pid);
    }
    closedir(proc);
  }
  return pids;
}

// Runs last: it stops the service.
TEST_F(PdfServiceTest, ZzAHangingJobBlocksNoOtherPageAndTheStopEndsIt) {
  HangingWebServer web;
  const std::string address = "http://127.0.0.1:" + std::to_string(web.Port()) + "/never";
  std::thread hanging([&] {
    CoInitialize(nullptr);
    {
      ScriptDocument doc;
      doc.Put(u"BodyHtml", Variant::FromUtf8(address));
      ASSERT_TRUE(doc.Connect(kEnvironment->service.Port(), 3));
      EXPECT_EQ(doc.Write(Folder() + "/hang.pdf"), 100);  // the page's own time-out
    }
    CoUninitialize();
  });
  // The job's wkhtmltopdf runs below normal priority without a time limit: on
  // a busy machine it may take long to reach the server, and it will. Waited
  // for as long as it takes (the test run's time-out bounds it), not for a
  // guessed while.
  while (web.Accepted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Four pages at once, each with its own document and connection.
  std::vector<std::thread> pages;
  std::atomic<int> written{0};
  for (int i = 0; i < 4; ++i) {
    pages.emplace_back([&, i] {
      CoInitialize(nullptr);
      {
        ScriptDocument doc;
        doc.Put(u"BodyHtml", Variant::FromUtf8("<p>page " + std::to_string(i) + "</p>"));
        if (doc.Connect(kEnvironment->service.Port(), 60)) {
          const std::string pdf = Folder() + "/page" + std::to_string(i) + ".pdf";
          if (doc.Write(pdf) == 0 &&
              RunCommand("pdftotext '" + pdf + "' -").find("page " + std::to_string(i)) != std::string::npos) {
            written.fetch_add(1);
          }
          doc.Close();
        }
      }
      CoUninitialize();
    });
  }
  for (auto& t : pages) t.join();
  hanging.join();
  EXPECT_EQ(written.load(), 4);

  // The hung wkhtmltopdf still runs; stopping the service ends it.
  const std::string marker = std::to_string(web.Port()) + "/never";
  EXPECT_FALSE(ProcessesWith(marker).empty());
  EXPECT_TRUE(kEnvironment->service.Stop());
  for (int i = 0; i < 100 && !ProcessesWith(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ProcessesWith(marker).empty());
  EXPECT_GT(web.Closed(), 0);
}

}  // namespace
