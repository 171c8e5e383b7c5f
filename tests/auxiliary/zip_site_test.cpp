// End to end through velkhost: the zip sample pages on a copy of site/ with
// its own work folder. Files are uploaded by curl; the archive the zip page
// makes is fetched over HTTP and read by python3's zipfile; an archive made
// by the zip tool is uploaded to the unzip page, which extracts it and shows
// what the extraction wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/auxiliary/zip_test_support.h"

namespace {

using namespace zip_test;
using velk::test::PageSite;

class ZipPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new PageSite(VELK_SITE, VELKREGSVR_PROGRAM, {VELK_UPLOAD_LIBRARY, VELK_HOSTINFO_LIBRARY});
    site_->StartHost(VELKHOST_PROGRAM);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(site_->port(), 0) << "velkhost did not start: " << site_->LogText(); }
  static std::string Url(const std::string& path) { return site_->Url(path); }
  static std::string Post(const std::string& path, const std::string& fields) {
    return RunCommand("curl -s --max-time 60 " + fields + " " + Quote(Url(path)));
  }
  static std::string Match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
  }

  static PageSite* site_;
};
PageSite* ZipPages::site_ = nullptr;

TEST_F(ZipPages, StartPageLinksBothPages) {
  const std::string page = RunCommand("curl -s --max-time 60 " + Quote(Url("/default.asp")));
  EXPECT_NE(page.find("href=\"zip/zip.asp\""), std::string::npos);
  EXPECT_NE(page.find("href=\"zip/unzip.asp\""), std::string::npos);
}

TEST_F(ZipPages, UploadedFilesDownloadAsOneArchive) {
  const std::string a = *site_ / "alpha.txt";
  const std::string b = *site_ / "beta.bin";
  WriteFileBytes(a, std::string(5000, 'a') + "\n");
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i * 13));
  WriteFileBytes(b, binary);
  for (const std::string password : {"", "open sesame"}) {
    SCOPED_TRACE(password);
    const std::string page = Post("/zip/zip.asp", "-F " + Quote("files=@" + a) + " -F " + Quote("files=@" + b) +
                                                      " -F " + Quote("password=" + password));
    const std::string link = Match(page, "id=\"download\" href=\"([^\"]+)\"");
    ASSERT_FALSE(link.empty()) << page;
    const std::string archive = *site_ / "downloaded.zip";
    ASSERT_EQ(Status("curl -s -f --max-time 60 -o " + Quote(archive) + " " + Quote(Url(link))), 0);
    const std::string check = Python(site_->folder(), R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
if sys.argv[4]: z.setpassword(sys.argv[4].encode())
assert sorted(z.namelist()) == ['alpha.txt', 'beta.bin'], z.namelist()
assert z.read('alpha.txt') == open(sys.argv[2], 'rb').read()
assert z.read('beta.bin') == open(sys.argv[3], 'rb').read()
print('ok', all(i.flag_bits & 1 for i in z.infolist()) == bool(sys.argv[4]))
)", Quote(archive) + " " + Quote(a) + " " + Quote(b) + " " + Quote(password));
    EXPECT_EQ(check, "ok True\n");
  }
}

TEST_F(ZipPages, UploadedArchiveIsListedAndExtracted) {
  const std::string src = *site_ / "src";
  fs::create_directories(src + "/docs");
  WriteFileBytes(src + "/readme.txt", "read me");
  WriteFileBytes(src + "/docs/guide.txt", "a guide");
  const std::string archive = *site_ / "upload.zip";
  ASSERT_EQ(Status("cd " + Quote(src) + " && zip -q -r -P pw " + Quote(archive) + " ."), 0);

  const std::string wrong = Post("/zip/unzip.asp", "-F " + Quote("archive=@" + archive) + " -F password=nope");
  EXPECT_EQ(Match(wrong, "data-code=\"(\\d+)\""), "4096");
  // The page shows what the extraction wrote: with a wrong password, no file.
  EXPECT_EQ(Match(wrong, "href=\"([^\"]+\\.txt)\""), "") << wrong;

  const std::string page = Post("/zip/unzip.asp", "-F " + Quote("archive=@" + archive) + " -F password=pw");
  EXPECT_EQ(Match(page, "data-code=\"(\\d+)\""), "0") << page;
  EXPECT_NE(page.find(">docs/<"), std::string::npos) << page;
  EXPECT_NE(page.find(">7</td>"), std::string::npos) << page;  // the bytes of each extracted file
  const std::string link = Match(page, "href=\"([^\"]+/docs/guide\\.txt)\"");
  ASSERT_FALSE(link.empty()) << page;
  EXPECT_EQ(RunCommand("curl -s -f --max-time 60 " + Quote(Url(link))), "a guide");
  EXPECT_EQ(RunCommand("curl -s -f --max-time 60 " + Quote(Url(Match(page, "href=\"([^\"]+/readme\\.txt)\"")))),
            "read me");

  WriteFileBytes(*site_ / "not.zip", "plain text, not an archive");
  const std::string refused = Post("/zip/unzip.asp", "-F " + Quote("archive=@" + (*site_ / "not.zip")));
  EXPECT_EQ(Match(refused, "data-code=\"(\\d+)\""), "512");
}

// Pages and HTML files of an archive land in the work folder, where the host
// runs nothing: a page answers 403 without running, an HTML file arrives only
// as a download; the readable file beside them still downloads whole.
TEST_F(ZipPages, PagesOfAnArchiveNeverRunAndItsHtmlIsADownload) {
  const std::string src = *site_ / "hostile";
  fs::create_directories(src);
  WriteFileBytes(src + "/x.asp", "<% Response.Write(\"ran\" + \"-page\") %>");
  WriteFileBytes(src + "/x.html", "<script>document.title='xss'</script>");
  WriteFileBytes(src + "/notes.txt", "plain notes");
  const std::string archive = *site_ / "hostile.zip";
  ASSERT_EQ(Status("cd " + Quote(src) + " && zip -q -r " + Quote(archive) + " ."), 0);
  const std::string page = Post("/zip/unzip.asp", "-F " + Quote("archive=@" + archive));
  EXPECT_EQ(Match(page, "data-code=\"(\\d+)\""), "0") << page;
  const std::string asp = Match(page, "href=\"([^\"]+/x\\.asp)\"");
  const std::string html = Match(page, "href=\"([^\"]+/x\\.html)\" download");
  const std::string notes = Match(page, "href=\"([^\"]+/notes\\.txt)\" download");
  ASSERT_FALSE(asp.empty() || html.empty() || notes.empty()) << page;
  const std::string ran = RunCommand("curl -s -i --max-time 60 " + Quote(Url(asp)));
  EXPECT_EQ(ran.rfind("HTTP/1.1 403", 0), 0u) << ran;
  EXPECT_EQ(ran.find("ran-page"), std::string::npos) << ran;
  const std::string shown = RunCommand("curl -s -i --max-time 60 " + Quote(Url(html)));
  EXPECT_EQ(shown.rfind("HTTP/1.1 200", 0), 0u) << shown;
  EXPECT_NE(shown.find("Content-Disposition: attachment\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << shown;
  EXPECT_EQ(RunCommand("curl -s -f --max-time 60 " + Quote(Url(notes))), "plain notes");
}

}  // namespace
