// velkservice as a program: the console run with an ini file on free ports in
// a temporary folder, talked to over 127.0.0.1, its day logs, its stops, and
// -install / -remove against a temporary unit folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "service/process_runner.h"
#include "service_test_support.h"

extern char** environ;

namespace {

using service_test::ReadFile;
using service_test::Request;
using service_test::TempFolder;
using service_test::VdtpClient;
using service_test::WriteFile;

using service_test::ProgramPath;

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[32];
  std::snprintf(name, sizeof(name), "%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return name;
}

using service_test::ServiceProcess;

bool WaitListening(unsigned short port) {
  for (int i = 0; i < 500; ++i) {
    if (VdtpClient(port).Connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    pdfPort_ = FreePort();
    vuPort_ = FreePort();
    ini_ = folder_ / "velkservice5.ini";
    // The scan engine stays on (its clamd is a child the stops must end) but
    // on a port of its own, and without freshclam, which would go out to the
    // signature mirror.
    WriteFile(ini_, "[zksystem]\nzk_listen=127.0.0.1\nzk_port=" + std::to_string(FreePort()) +
                        "\nzk_clamdport=" + std::to_string(FreePort()) + "\nzk_freshclam=\n[pdfsystem]\npdf_port=" +
                        std::to_string(pdfPort_) + "\npdf_concurrent=2\n[vusystem]\nvu_port=" + std::to_string(vuPort_) + "\n");
  }
  std::string Log(const char* server) { return ReadFile(folder_ / (std::string("LogFiles/") + server + "/" + Today())); }

  TempFolder folder_;
  std::string ini_;
  unsigned short pdfPort_ = 0;
  unsigned short vuPort_ = 0;
};

TEST_F(ServiceProgram, ServesBothVdtpServersAndStopsOnX) {
  ServiceProcess service(ini_);
  ASSERT_TRUE(WaitListening(pdfPort_));
  ASSERT_TRUE(WaitListening(vuPort_));
  for (unsigned short port : {pdfPort_, vuPort_}) {
    VdtpClient client(port);
    EXPECT_EQ(client.Exchange(Request("create-nothing")), "Length: 0\r\nReturn: 1\r\n\r\n");
    EXPECT_EQ(client.Exchange(Request("quit")), "Length: 0\r\nReturn: 0\r\n\r\n");
    EXPECT_TRUE(client.ClosedByPeer());
  }
  service.Type("X\nx \n");  // neither is the exit line
  EXPECT_TRUE(VdtpClient(vuPort_).Connected());
  EXPECT_TRUE(service.Running());
  service.Type("x\n");
  EXPECT_EQ(service.WaitExit(), 0);

  for (const char* server : {"PdfLogFiles", "VuLogFiles", "AvLogFiles"}) {
    const std::string log = Log(server);
    EXPECT_EQ(log.substr(0, 3), "\xEF\xBB\xBF") << server;
    EXPECT_NE(log.find(" #Software: VELK Upload 5 Utility Service\r\n"), std::string::npos) << server;
    EXPECT_NE(log.find(" #Version: 1.0\r\n"), std::string::npos) << server;
    EXPECT_NE(log.find(" #Date: "), std::string::npos) << server;
  }
  for (const char* server : {"PdfLogFiles", "VuLogFiles"}) {
    const std::string log = Log(server);
    // The probing connections of WaitListening come first.
    EXPECT_NE(log.find(",Connected from 127.0.0.1.\r\n"), std::string::npos) << server;
    EXPECT_NE(log.find(",S,1,"), std::string::npos) << server;
    EXPECT_NE(log.find(",C,quit,0\r\n"), std::string::npos) << server;
    EXPECT_NE(log.find(",Closed by 127.0.0.1.\r\n"), std::string::npos) << server;
  }
}

TEST_F(ServiceProgram, StopsOnSigtermAndOnEndOfInput) {
  {
    ServiceProcess service(ini_);
    ASSERT_TRUE(WaitListening(vuPort_));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0);
  }
  ServiceProcess service(ini_);
  ASSERT_TRUE(WaitListening(vuPort_));
  service.CloseInput();
  EXPECT_EQ(service.WaitExit(), 0);
}

TEST_F(ServiceProgram, DisabledServersOnlyLogIt) {
  WriteFile(ini_, "[pdfsystem]\npdf_port=" + std::to_string(pdfPort_) + "\npdf_enable=false\n[vusystem]\nvu_port=" +
                      std::to_string(vuPort_) + "\nvu_enable=FALSE\n");
  ServiceProcess service(ini_);
  for (int i = 0; i < 500 && Log("VuLogFiles").find("vu_enable") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(VdtpClient(pdfPort_).Connected());
  EXPECT_FALSE(VdtpClient(vuPort_).Connected());
  service.Type("x\n");
  EXPECT_EQ(service.WaitExit(), 0);
  EXPECT_NE(Log("PdfLogFiles").find(" #,Cannot start the Pagesmith: the pdf_enable is false\r\n"), std::string::npos);
  EXPECT_NE(Log("VuLogFiles").find(" #,Cannot start the VELK Upload Service: the vu_enable is false\r\n"),
            std::string::npos);
}

// Runs velkservice with args and the unit folder redirected; its output.
std::string RunTool(const std::string& unitFolder, std::vector<std::string> args) {
  CProcessRunner runner;
  runner.useEnvironment = true;
  for (char** e = environ; *e != nullptr; ++e) runner.environment.emplace_back(*e);
  runner.environment.push_back("VELK_SYSTEMD_UNIT_DIR=" + unitFolder);
  args.insert(args.begin(), ProgramPath());
  std::string output;
  EXPECT_TRUE(runner.RunCapture("", output, args));
  EXPECT_EQ(runner.exitCode, 0u);
  return output;
}

TEST(ServiceInstall, InstallsAndRemovesTheUnit) {
  TempFolder units;
  const std::string unitName = "velkupload5_utility\\x28x86\\x29.service";
  const std::string unit = units / unitName;

  EXPECT_EQ(RunTool(units.Path(), {"-install"}), "VELK Upload 5 Utility Service(x86) installed.\n");
  const std::string text = ReadFile(unit);
  EXPECT_NE(text.find("Description=VELK Upload 5 Utility Service(x86)\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"" + ProgramPath()), std::string::npos);
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("RestartSec=60\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(units / ("multi-user.target.wants/" + unitName)));

  EXPECT_EQ(RunTool(units.Path(), {"-install"}),
            "CreateService failed - The specified service already exists. (1073)\n");
  EXPECT_EQ(RunTool(units.Path(), {"-remove"}), "VELK Upload 5 Utility Service(x86) removed.\n");
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::exists(units / ("multi-user.target.wants/" + unitName)));
  EXPECT_EQ(RunTool(units.Path(), {"-remove"}),
            "OpenService failed - The specified service does not exist as an installed service. (1060)\n");
}

TEST(ServiceInstall, SilentAndMalformedCommandLines) {
  TempFolder units;
  const std::string unit = units / "velkupload5_utility\\x28x86\\x29.service";
  EXPECT_EQ(RunTool(units.Path(), {"value", "-install"}), "");  // a bare value first: nothing done
  EXPECT_EQ(RunTool(units.Path(), {"-install", "-install"}), "");  // a repeated option: nothing done
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_EQ(RunTool(units.Path(), {"-install", "-silent", "--config", units / "my.ini"}), "");
  EXPECT_NE(ReadFile(unit).find("--config \"" + units / "my.ini" + "\""), std::string::npos);
  EXPECT_EQ(RunTool(units.Path(), {"-silent", "-remove"}), "");
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_EQ(RunTool(units / "missing", {"-install"}).rfind("OpenSCManager failed - ", 0), 0u);
}

}  // namespace
