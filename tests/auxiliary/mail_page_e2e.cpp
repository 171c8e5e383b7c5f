// The mail sample page through velkhost: a form with an attachment sent to a
// real SMTP server (aiosmtpd), the result object shown on the page, and the
// delivered message read back by Python's email package.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "tests/auxiliary/mail_test_support.h"

namespace {

namespace fs = std::filesystem;
using mail_test::Hex;
using mail_test::RunCommand;
using mail_test::TempFolder;
using velk::test::PageSite;

// Returns the first capture group of the first match of pattern, or an empty string when nothing
// matches, so a missing cell shows up as "" in the failure text; each pattern passed here has
// exactly one group.
std::string Match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// The skip comes before any folder or server is made, so a machine without aiosmtpd reports a skip
// and not a failure.
TEST(MailPage, SendsTheUploadedFileAndShowsTheResult) {
  if (!mail_test::HavePython("aiosmtpd")) GTEST_SKIP() << "python3-aiosmtpd is needed";
  TempFolder dir;
  // Held by unique_ptr so that reset() later takes the server away while the site keeps running.
  auto peer = std::make_unique<mail_test::SmtpPeer>(dir, mail_test::SmtpPeer::Options{});
  // Port 0 means none of the SmtpPeer's start attempts reached "ready"; its log then tells why.
  ASSERT_NE(peer->Port(), 0) << peer->Log();

  PageSite site(mail_test::SourceDir() + "/site", VELKREGSVR_PROGRAM, {VELK_UPLOAD_LIBRARY});
  std::string settings = mail_test::ReadFileBytes(site / "site/mail_settings.inc");
  const int port = peer->Port();
  // The literal must match the settings file exactly: if it does not, regex_replace leaves the
  // text unchanged and the page keeps port 25 instead of the peer's port; this is written before
  // StartHost.
  settings = std::regex_replace(settings, std::regex("var mailPort = 25;"), "var mailPort = " + std::to_string(port) + ";");
  mail_test::WriteFileBytes(site / "site/mail_settings.inc", settings);
  site.StartHost(VELKHOST_PROGRAM);
  ASSERT_NE(site.port(), 0) << site.LogText();
  const std::string url = site.Url("/mail.asp");

  EXPECT_NE(RunCommand("curl -s --max-time 30 '" + site.Url("/default.asp") + "'")
                .find("href=\"mail.asp\""),
            std::string::npos);

  const std::string attachment = "quarterly figures\n1,2,3\n";
  mail_test::WriteFileBytes(dir / "figures.csv", attachment);
  // curl -F sends multipart/form-data; the Hangul fields check that non-ASCII form text reaches
  // the headers and body intact, and file=@ uploads the CSV as the attachment.
  const std::string page = RunCommand("curl -s --max-time 60 -F 'to=reader@velk.test' -F 'name=독자' "
                                      "-F 'subject=월간 보고' -F 'body=첨부 파일을 보냅니다.' -F 'file=@" +
                                      (dir / "figures.csv") + "' '" + url + "'");
  // The type cell reads 0 here, after a delivery, and 3 below, after a refused connection.
  EXPECT_EQ(Match(page, "<td id=\"type\">(\\d+)</td>"), "0") << page;
  EXPECT_NE(page.find("Sent to reader@velk.test."), std::string::npos) << page;

  const auto messages = peer->Messages();
  ASSERT_EQ(messages.size(), 1u) << peer->Log();
  // The summary script's rows carry decoded texts as hex, so the expected values go through Hex as
  // well.
  const mail_test::Summary s = mail_test::PeerSummary(messages[0].first);
  auto has = [&](const std::vector<std::string>& row) {
    for (const auto& r : s)
      if (r == row) return true;
    return false;
  };
  EXPECT_TRUE(has({"header", "Subject", Hex("월간 보고")}));
  EXPECT_TRUE(has({"to", Hex("독자"), "reader@velk.test"}));
  EXPECT_TRUE(has({"text", "text/plain", Hex("첨부 파일을 보냅니다.")}));
  EXPECT_TRUE(has({"defects", "0"}));
  // In an attachment row, field 2 is the content type and field 3 the SHA-256 of the delivered
  // content.
  ASSERT_EQ(mail_test::Rows(s, "attachment").size(), 1u);
  EXPECT_EQ(mail_test::Rows(s, "attachment")[0][2], "text/csv");
  EXPECT_EQ(mail_test::Rows(s, "attachment")[0][3], mail_test::Sha256(attachment, dir));
  // The saved attachment does not stay in the work folder.
  for (const std::string& name : TempFolder::ListFolder(site / "site/files"))
    if (name != ".gitignore") ADD_FAILURE() << "left behind: " << name;

  // A server that refuses the connection is a result on the page.
  peer.reset();
  // The peer is gone, so nothing listens on its port; the form now carries only a recipient.
  const std::string refused = RunCommand("curl -s --max-time 60 -F 'to=reader@velk.test' '" + url + "'");
  site.StopHost();
  EXPECT_EQ(Match(refused, "<td id=\"type\">(\\d+)</td>"), "3") << refused;
  EXPECT_EQ(Match(refused, "<td id=\"code\">(\\d+)</td>"), "10061");
  EXPECT_NE(refused.find("Connect failure to 127.0.0.1."), std::string::npos);
  // The page names the server it could not reach and where to set another.
  EXPECT_NE(refused.find("id=\"error\">Could not connect to the mail server 127.0.0.1:" + std::to_string(port) +
                         " (nothing answers there). Set mailServer and mailPort in mail_settings.inc"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("set <code>mailServer</code> and <code>mailPort</code>"), std::string::npos) << refused;
}

}  // namespace
