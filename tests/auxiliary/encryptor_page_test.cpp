// The Encryptor sample page end to end: velkhost on a free loopback port with
// a private registry where libvelkupload.so is registered; forms posted with
// curl. What the page encrypts opens with Python's peer, and the hash is
// hashlib's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/auxiliary/encryptor_test_support.h"

namespace {

using upload_test::RunCommand;
using velk::test::PageSite;
using encryptor_test::Peer;

std::string HexUtf16(const std::string& ascii) { return encryptor_test::HexUtf16(std::u16string(ascii.begin(), ascii.end())); }


class EncryptorPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new PageSite(VELK_SITE, VELKREGSVR_PROGRAM, {VELK_UPLOAD_LIBRARY});
    site_->StartHost(VELKHOST_PROGRAM);
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(site_->port(), 0) << site_->LogText(); }

  // The page's result (or error) for one action.
  static std::string Post(const std::string& action, const std::string& text, const std::string& master = "pw",
                          const std::string& salt = "42") {
    const std::string page = RunCommand(
        "curl -s --max-time 60 --data-urlencode 'action=" + action + "' --data-urlencode 'master=" + master +
        "' --data-urlencode 'salt=" + salt + "' --data-urlencode 'text=" + text + "' '" + site_->Url("/encryptor.asp") + "'");
    std::smatch m;
    if (std::regex_search(page, m, std::regex("<pre id=\"result\">([^<]*)</pre>"))) return m[1].str();
    if (std::regex_search(page, m, std::regex("<p id=\"error\" class=\"error\">([^<]*)</p>"))) return "error: " + m[1].str();
    return "page: " + page;
  }
  static PageSite* site_;
};
PageSite* EncryptorPage::site_ = nullptr;

TEST_F(EncryptorPage, EncryptsDecryptsSealsAndHashes) {
  const std::string cipher = Post("encrypt", "hello page");
  EXPECT_EQ(cipher, Peer("encrypt 7077 42 " + HexUtf16("hello page")));
  EXPECT_EQ(Post("decrypt", cipher), "hello page");
  EXPECT_EQ(Post("decrypt", cipher, "other"), "error: Cannot decrypt the data correctly.");
  const std::string sealed = Post("seal", "for a minute");
  EXPECT_EQ(Post("unseal", sealed), "for a minute");
  // The seal names a time about one minute ahead.
  const std::string plain = Peer("decrypt 7077 42 " + sealed);
  ASSERT_NE(plain, "FAIL");
  EXPECT_EQ(Post("hash", "my password", ""), Peer("hash " + HexUtf16("my password") + " ''"));
  EXPECT_EQ(Post("encrypt", "x", ""), "error: Master key value is an empty string.");
}

TEST_F(EncryptorPage, StartPageLinksIt) {
  EXPECT_NE(RunCommand("curl -s --max-time 60 '" + site_->Url("/default.asp") + "'")
                .find("encryptor.asp"),
            std::string::npos);
}

}  // namespace
