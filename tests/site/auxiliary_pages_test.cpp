// End to end through velkhost: the JSON API page (a JSON5 body in, JSON out,
// read back with Python's json) and the two-factor enrolment page (its QR
// image decodes with zbarimg to the page's own enrolment address, and a code
// from oathtool for the page's secret checks as valid).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "image/base_image.h"
#include "tests/upload/upload_test_support.h"

namespace {

namespace fs = std::filesystem;
using upload_test::HostProcess;
using upload_test::ReadFileBytes;
using upload_test::RunCommand;
using upload_test::TempFolder;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class AuxiliaryPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempFolder();
    fs::create_directories(*dir_ / "registry");
    fs::copy(VELK_SITE, *dir_ / "site", fs::copy_options::recursive);
    fs::create_directories(*dir_ / "site/files");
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
  void SetUp() override {
    ASSERT_NE(host_.port(), 0) << "velkhost did not start: " << ReadFileBytes(*dir_ / "host.log");
  }
  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(host_.port()) + path; }
  // POSTs the bytes of a file as the body; the answer's status line and body.
  static std::string PostFile(const std::string& path, const std::string& file, const std::string& extra = "") {
    return RunCommand("curl -s --max-time 60 -w '\\n%{http_code}' --data-binary @" + file + " " + extra + " '" +
                      Url(path) + "'");
  }
  static std::string Match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
  }

  static TempFolder* dir_;
  static HostProcess host_;
};

TempFolder* AuxiliaryPages::dir_ = nullptr;
HostProcess AuxiliaryPages::host_;

TEST_F(AuxiliaryPages, JsonApiReadsJson5AndAnswersJson) {
  const std::string body = *dir_ / "body.json5";
  std::ofstream(body) << "// a comment\n{op: 'sum', values: [1, 2.5, 0x10, 'x', ], \"\xED\x95\x9C\": null,}\n";
  const std::string answer = PostFile("/json/api.asp", body);
  EXPECT_EQ(answer.substr(answer.size() - 3), "200");
  const std::string check = *dir_ / "answer.json";
  std::ofstream(check) << answer.substr(0, answer.size() - 4);
  EXPECT_EQ(RunCommand("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                       "print(d[\"ok\"], d[\"sum\"], d[\"count\"], d[\"members\"][\"\\ud55c\"], d[\"members\"][\"values\"])' " +
                       check),
            "True 19.5 3 null array\n");

  std::ofstream(body, std::ios::trunc) << "{op: 'sum', values: [1 2]}";
  const std::string refused = PostFile("/json/api.asp", body);
  EXPECT_EQ(refused.substr(refused.size() - 3), "400");
  EXPECT_NE(refused.find("Cannot parse the JSON string."), std::string::npos);
}

TEST_F(AuxiliaryPages, EnrolmentQrDecodesAndCodesCheck) {
  const std::string page = RunCommand("curl -s --max-time 60 '" + Url("/otp/enrol.asp") + "'");
  const std::string secret = Match(page, "id=\"secret\">([A-Z2-7]{16})<");
  ASSERT_EQ(secret.size(), 16u) << page;
  const std::string png64 = Match(page, "base64,([A-Za-z0-9+/=]+)\"");
  ASSERT_FALSE(png64.empty());
  const std::string png = *dir_ / "qr.png";
  const std::string framed = *dir_ / "framed.png";
  RunCommand("echo '" + png64 + "' | base64 -d > " + png);
  // The symbol has no quiet zone of its own (the page gives it a white
  // padding); the decoder gets the same margin.
  ImageObj::CBaseImage symbol;
  ASSERT_EQ(symbol.Load(Wide(png).c_str()), ImageObj::kImageOk);
  ImageObj::CBaseImage withMargin;
  ASSERT_EQ(withMargin.Create(symbol.Width() + 32, symbol.Height() + 32, 0xFFFFFFFF), ImageObj::kImageOk);
  withMargin.DrawImage(&symbol, 16, 16, 255);
  ASSERT_EQ(withMargin.Save(Wide(framed).c_str(), 95, false), ImageObj::kImageOk);
  const std::string decoded = RunCommand("zbarimg --raw -q " + framed);
  EXPECT_EQ(decoded, "otpauth://totp/VELK%20sample:kim@example.com?secret=" + secret + "&issuer=VELK%20sample\n");

  const std::string code = RunCommand("oathtool --totp -b " + secret);
  const std::string checked = RunCommand("curl -s --max-time 60 -d 'secret=" + secret + "&code=" +
                                         code.substr(0, 6) + "' '" + Url("/otp/enrol.asp") + "'");
  // A step may pass between oathtool and the page: then the page says invalid
  // and the next code is valid.
  if (checked.find("The code is valid.") == std::string::npos) {
    const std::string again = RunCommand("oathtool --totp -b " + secret);
    EXPECT_NE(RunCommand("curl -s --max-time 60 -d 'secret=" + secret + "&code=" + again.substr(0, 6) + "' '" +
                         Url("/otp/enrol.asp") + "'")
                  .find("The code is valid."),
              std::string::npos);
  }
  const std::string bad = RunCommand("curl -s --max-time 60 -d 'secret=" + secret + "1&code=1' '" +
                                     Url("/otp/enrol.asp") + "'");
  EXPECT_NE(bad.find("Invalid secret key"), std::string::npos);
}

}  // namespace
