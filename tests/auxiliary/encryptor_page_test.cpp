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

namespace fs = std::filesystem;
using upload_test::HostProcess;
using upload_test::ReadFileBytes;
using upload_test::RunCommand;
using upload_test::TempFolder;
using encryptor_test::Peer;

std::string HexUtf16(const std::string& ascii) { return encryptor_test::HexUtf16(std::u16string(ascii.begin(), ascii.end())); }


class EncryptorPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempFolder();
    fs::create_directories(*dir_ / "registry");
    fs::copy(VELK_SITE, *dir_ / "site", fs::copy_options::recursive);
    setenv("VELK_REGISTRY_DIR", (*dir_ / "registry").c_str(), 1);
    RunCommand(std::string(VELKREGSVR_PROGRAM) + " /s " + VELK_UPLOAD_LIBRARY);
    host_.Start(VELKHOST_PROGRAM, *dir_ / "site", *dir_ / "host.log");
  }
  static void TearDownTestSuite() {
    host_.Stop();
    unsetenv("VELK_REGISTRY_DIR");
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(host_.port(), 0) << ReadFileBytes(*dir_ / "host.log"); }

  // The page's result (or error) for one action.
  static std::string Post(const std::string& action, const std::string& text, const std::string& master = "pw",
                          const std::string& salt = "42") {
    const std::string page = RunCommand(
        "curl -s --max-time 60 --data-urlencode 'action=" + action + "' --data-urlencode 'master=" + master +
        "' --data-urlencode 'salt=" + salt + "' --data-urlencode 'text=" + text + "' 'http://127.0.0.1:" +
        std::to_string(host_.port()) + "/encryptor.asp'");
    std::smatch m;
    if (std::regex_search(page, m, std::regex("<pre id=\"result\">([^<]*)</pre>"))) return m[1].str();
    if (std::regex_search(page, m, std::regex("<p id=\"error\" class=\"error\">([^<]*)</p>"))) return "error: " + m[1].str();
    return "page: " + page;
  }
  static TempFolder* dir_;
  static HostProcess host_;
};
TempFolder* EncryptorPage::dir_ = nullptr;
HostProcess EncryptorPage::host_;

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
  EXPECT_NE(RunCommand("curl -s --max-time 60 'http://127.0.0.1:" + std::to_string(host_.port()) + "/default.asp'")
                .find("encryptor.asp"),
            std::string::npos);
}

}  // namespace
