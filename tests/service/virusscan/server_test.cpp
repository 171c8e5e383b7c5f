// The virus-scan server in this process on a loopback port: greeting, line
// rules, replies, the allow list and the day-log lines. Engine loading is off
// here (the engines are tested on their own and end to end).
#include "service/av_server.h"

#include <gtest/gtest.h>

#include "platform/win32/event.h"
#include "service/server_config.h"
#include "tests/service/virusscan/virusscan_test_support.h"

namespace {

using virusscan_test::LineClient;
using virusscan_test::TempFolder;
using virusscan_test::WriteFile;

class AvServerTest : public ::testing::Test {
 protected:
  void Start(const std::string& permit) {
    port_ = FreePort();
    WriteFile(temp_ / "velkservice5.ini", "[zksystem]\nzk_listen=127.0.0.1\nzk_port=" + std::to_string(port_) + "\nzk_permit=" + permit +
                                              "\nzk_engineload=false\nzk_unsafe=.exe;.js;\nzk_uploadroots=" +
                                              (temp_ / "upload") + "\n");
    std::filesystem::create_directories(temp_ / "upload");
    CServicePaths paths;
    paths.programFolder = temp_.Path();
    paths.serviceFolder = temp_.Path();
    paths.iniPath = temp_ / "velkservice5.ini";
    config_.Init(paths);
    server_ = std::make_unique<AvServer::CAsioAvServer>(config_, port_);
    server_->Start(stop_);
    ASSERT_EQ(server_->BoundPort(), port_);
  }
  // The host's order: the stop event first, then Stop; the connections that
  // were still pending go with the server.
  void StopServer() {
    stop_.Set();
    if (server_) server_->Stop();
    server_.reset();
  }
  void TearDown() override {
    StopServer();
    server_.reset();
    config_.Release();
  }
  std::string Log() {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(config_.logFolder)) {
      text += virusscan_test::ReadFile(entry.path().string());
    }
    return text;
  }

  TempFolder temp_;
  unsigned short port_ = 0;
  velk::Event stop_{true, false};
  CAvServerConfig config_;
  std::unique_ptr<AvServer::CAsioAvServer> server_;
};

TEST_F(AvServerTest, GreetsAnswersAndSaysBye) {
  Start("127.0.0.1;");
  LineClient client(port_);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.ReadLine(), "OK 100 VELKUpload5 Utility Service, ready!\r\n");
  EXPECT_EQ(client.Ask("version\r\n"), "OK 100 No engine\r\n");
  EXPECT_EQ(client.Ask("\r\n"), "ERR 200 Invalid command.\r\n");
  EXPECT_EQ(client.Ask("VERSION\r\n"), "ERR 200 Invalid command.\r\n");
  EXPECT_EQ(client.Ask("check t\r\n"), "ERR 201 Invalid argument.\r\n");
  // One read with two lines is one command: the later words are more tokens.
  EXPECT_EQ(client.Ask("version\r\nquit\r\n"), "OK 100 No engine\r\n");
  WriteFile(temp_ / "upload/a b.txt", "x");
  EXPECT_EQ(client.Ask("check t \"" + (temp_ / "upload/a b.txt") + "\"\r\n"), "OK 110 No virus detected\r\n");
  WriteFile(temp_ / "elsewhere.txt", "x");
  EXPECT_EQ(client.Ask("check t \"" + (temp_ / "elsewhere.txt") + "\"\r\n"), "ERR 201 Invalid argument.\r\n");
  EXPECT_EQ(client.Ask("checkunsafe \"run.exe\" \"\"\r\n"), "OK 111 run.exe\r\n");
  EXPECT_EQ(client.Ask("quit please\r\n"), "OK 100 Bye!!!\r\n");
  EXPECT_TRUE(client.Closed());
}

TEST_F(AvServerTest, ReadsThatBreakTheLineRulesCloseTheConnection) {
  Start("127.0.0.1;");
  const std::string reads[] = {std::string(4094, 'a') + "\r\n", "version\n", "x"};
  for (const auto& read : reads) {
    LineClient client(port_);
    ASSERT_EQ(client.ReadLine(), "OK 100 VELKUpload5 Utility Service, ready!\r\n");
    EXPECT_EQ(client.Ask(read), "ERR 201 Invalid argument.\r\n") << read.size();
    EXPECT_TRUE(client.Closed());
  }
}

TEST_F(AvServerTest, APeerOutsideTheAllowListGetsNothing) {
  Start("10.9.8.7;");
  LineClient client(port_);
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.ReadLine(5000), "");
  EXPECT_TRUE(client.Closed());
  StopServer();
  const std::string log = Log();
  EXPECT_NE(log.find("127.0.0.1 0 Rejected\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Connected\r\n"), std::string::npos) << log;
}

TEST_F(AvServerTest, DayLogShowsConnectionsLinesAndReplies) {
  Start("127.0.0.1;");
  {
    LineClient client(port_);
    ASSERT_EQ(client.ReadLine(), "OK 100 VELKUpload5 Utility Service, ready!\r\n");
    EXPECT_EQ(client.Ask("version\r\n"), "OK 100 No engine\r\n");
    EXPECT_EQ(client.Ask("quit\r\n"), "OK 100 Bye!!!\r\n");
    EXPECT_TRUE(client.Closed());
  }
  StopServer();
  const std::string log = Log();
  EXPECT_NE(log.find("Cannot load the AV engine: the zk_engineload is false\r\n"), std::string::npos);
  const auto connected = log.find(" Connected\r\n");
  ASSERT_NE(connected, std::string::npos) << log;
  // "127.0.0.1 000003e9 Connected": the number in eight lower-case hex digits.
  const std::string number = log.substr(connected - 8, 8);
  EXPECT_EQ(number.find_first_not_of("0123456789abcdef"), std::string::npos) << number;
  EXPECT_NE(log.find("127.0.0.1 " + number + " version\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ms OK 100 No engine\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1 " + number + " Closed\r\n"), std::string::npos) << log;
}

}  // namespace
