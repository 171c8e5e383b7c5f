// End to end through velkhost: the zip sample pages on a copy of site/ with
// its own work folder. Files are uploaded by curl; the archive the zip page
// makes is fetched over HTTP and read by python3's zipfile; an archive made
// by the zip tool is uploaded to the unzip page, which extracts it and shows
// what the extraction wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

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

// The pages on a host whose code pages are western (ANSI 1252, OEM 437), set
// for the host alone: names those code pages cannot hold are written in UTF-8
// with bit 11 and read back by the peers; names they hold stay in the OEM
// code page without the flag; a password the ANSI code page cannot hold is
// refused on the page; bit 11 is honoured when an archive is extracted.
class ZipPagesWesternCodePage : public ZipPages {
 protected:
  static void SetUpTestSuite() {
    site_ = new PageSite(VELK_SITE, VELKREGSVR_PROGRAM, {VELK_UPLOAD_LIBRARY, VELK_HOSTINFO_LIBRARY});
    setenv("VELK_ACP", "1252", 1);
    setenv("VELK_OEMCP", "437", 1);
    site_->StartHost(VELKHOST_PROGRAM);
    unsetenv("VELK_ACP");
    unsetenv("VELK_OEMCP");
  }
  // The archive the zip page made of the given files (name as sent, path),
  // fetched; empty when the page made none (its text in *page).
  static std::string MakeArchive(const std::vector<std::pair<std::string, std::string>>& files,
                                 const std::string& password, std::string* page) {
    std::string fields;
    for (const auto& [name, path] : files) fields += " -F " + Quote("files=@" + path + ";filename=" + name);
    *page = Post("/zip/zip.asp", fields + " -F " + Quote("password=" + password));
    const std::string link = Match(*page, "id=\"download\" href=\"([^\"]+)\"");
    if (link.empty()) return {};
    const std::string archive = *site_ / "made.zip";
    if (Status("curl -s -f --max-time 60 -o " + Quote(archive) + " " + Quote(Url(link))) != 0) return {};
    return archive;
  }
};

TEST_F(ZipPagesWesternCodePage, NamesTheCodePageLacksAreWrittenInUtf8) {
  const std::string a = *site_ / "a.bin", b = *site_ / "b.bin", c = *site_ / "c.bin";
  WriteFileBytes(a, "photo bytes");
  WriteFileBytes(b, "caf\xC3\xA9 text");
  WriteFileBytes(c, "plain");
  for (const std::string password : {"", "p\xC3\xA4ssword"}) {  // "pässword": 1252 holds it
    SCOPED_TRACE(password);
    std::string page;
    const std::string archive = MakeArchive({{"\xEC\x82\xAC\xEC\xA7\x84 \xED\x8C\x8C\xEC\x9D\xBC.jpg", a},
                                             {"caf\xC3\xA9.txt", b},
                                             {"plain.txt", c}},
                                            password, &page);
    ASSERT_FALSE(archive.empty()) << page;
    std::size_t added = 0;
    for (std::size_t at = 0; (at = page.find("class=\"result\" data-code=\"0\">", at)) != std::string::npos; ++at) ++added;
    EXPECT_EQ(added, 3u) << page;
    // python3's zipfile: each name as its flag says, with the flag, and the
    // contents (the password in 1252, as the page's code page writes it).
    const std::string check = Python(site_->folder(), R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
if sys.argv[2]: z.setpassword(sys.argv[2].encode('cp1252'))
for i in z.infolist():
    print(i.filename, hex(i.flag_bits & 0x800), z.read(i).decode())
)", Quote(archive) + " " + Quote(password));
    EXPECT_EQ(check,
              "\xEC\x82\xAC\xEC\xA7\x84 \xED\x8C\x8C\xEC\x9D\xBC.jpg 0x800 photo bytes\n"
              "caf\xC3\xA9.txt 0x0 caf\xC3\xA9 text\n"
              "plain.txt 0x0 plain\n");
    // The OEM name is CP437 (0x82 for e-acute), as it always was.
    const std::string bytes = ReadFileBytes(archive);
    EXPECT_NE(bytes.find("caf\x82.txt"), std::string::npos);
    if (password.empty()) {
      // 7-Zip and Info-ZIP unzip read the same names.
      const std::string listed = RunCommand("7zz l -slt -sccUTF-8 " + Quote(archive) + " 2>&1");
      EXPECT_NE(listed.find("Path = \xEC\x82\xAC\xEC\xA7\x84 \xED\x8C\x8C\xEC\x9D\xBC.jpg\n"), std::string::npos)
          << listed;
      const std::string out = *site_ / "unzipped";
      fs::remove_all(out);
      ASSERT_EQ(Status("LC_ALL=C.UTF-8 unzip -q " + Quote(archive) + " -d " + Quote(out)), 0);
      EXPECT_EQ(ReadFileBytes(out + "/\xEC\x82\xAC\xEC\xA7\x84 \xED\x8C\x8C\xEC\x9D\xBC.jpg"), "photo bytes");
      EXPECT_EQ(ReadFileBytes(out + "/plain.txt"), "plain");
    }
  }
}

TEST_F(ZipPagesWesternCodePage, APasswordTheCodePageLacksIsRefused) {
  const std::string a = *site_ / "secret.txt";
  WriteFileBytes(a, "secret");
  std::string page;
  EXPECT_EQ(MakeArchive({{"secret.txt", a}}, "\xEB\xB9\x84\xEB\xB0\x80pw", &page), "") << page;  // "비밀pw"
  // "코드 페이지" (code page), as Server.HTMLEncode writes it under 1252: the
  // text says why.
  EXPECT_NE(page.find("&#53076;&#46300; &#54168;&#51060;&#51648;"), std::string::npos) << page;
  EXPECT_NE(page.find("(code page 1252)"), std::string::npos) << page;
}

TEST_F(ZipPagesWesternCodePage, Utf8NamesOfOtherZipToolsAreExtractedAsWritten) {
  const std::string korean = "\xEC\x82\xAC\xEC\xA7\x84 \xED\x8C\x8C\xEC\x9D\xBC.jpg";  // "사진 파일.jpg"
  const std::string folder = "\xEB\xac\xb8\xec\x84\x9c";                               // "문서"
  const std::string src = *site_ / "peer-src";
  fs::create_directories(src + "/" + folder);
  WriteFileBytes(src + "/" + korean, "photo");
  WriteFileBytes(src + "/" + folder + "/caf\xC3\xA9.txt", "coffee");
  struct Maker {
    const char* name;
    std::string command;  // makes {archive} from the current folder
  };
  const std::string archive = *site_ / "peer.zip";
  const Maker makers[] = {
      {"python3", "python3 -c " + Quote("import sys, zipfile, os\n"
                                        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                        "for root, dirs, files in os.walk('.'):\n"
                                        "    for f in files: z.write(os.path.join(root, f))\n") +
                      " " + Quote(archive)},
      {"7zz", "LC_ALL=C.UTF-8 7zz a -tzip -bd " + Quote(archive) + " ."},
  };
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.name);
    fs::remove(archive);
    ASSERT_EQ(Status("cd " + Quote(src) + " && " + maker.command), 0);
    // The peer marked its names as UTF-8.
    ASSERT_EQ(Python(site_->folder(), R"(
import sys, zipfile
print(all(i.flag_bits & 0x800 for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.filename.isascii()))
)", Quote(archive)), "True\n");
    const std::string page = Post("/zip/unzip.asp", "-F " + Quote("archive=@" + archive));
    EXPECT_EQ(Match(page, "data-code=\"(\\d+)\""), "0") << page;
    const std::string extracted = site_->path() + "/site/files/" + Match(page, "href=\"/files/(unzipped[^/\"]*)/");
    EXPECT_EQ(ReadFileBytes(extracted + "/" + korean), "photo") << page;
    EXPECT_EQ(ReadFileBytes(extracted + "/" + folder + "/caf\xC3\xA9.txt"), "coffee") << page;
  }
}

}  // namespace
