// End to end on loopback: the service program (-debug) with a real clamd and
// 7-Zip, reached over the line protocol as the upload library reaches it.
// The service is started once for the program; clamd reads a signature file
// written here (no signature download happens).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/service/virusscan/service_process.h"
#include "tests/service/virusscan/virusscan_test_support.h"

namespace {

using virusscan_test::kGreeting;
using virusscan_test::LineClient;
using virusscan_test::TempFolder;
using virusscan_test::WriteFile;

class Service : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(process_.Start(VELK_AV_SERVICE, folder_.Path(), folder_ / "upload")) << "the service did not come up";
    port_ = process_.port();
    clamdPort_ = process_.clamdPort();
  }
  void TearDown() override { process_.Stop(); }

  static std::string Ini(const std::string& permit) { return process_.Ini(permit); }

  static TempFolder folder_;
  static virusscan_test::ServiceProcess process_;
  static unsigned short port_;
  static unsigned short clamdPort_;
};
TempFolder Service::folder_;
virusscan_test::ServiceProcess Service::process_;
unsigned short Service::port_ = 0;
unsigned short Service::clamdPort_ = 0;
[[maybe_unused]] const auto* const g_service = ::testing::AddGlobalTestEnvironment(new Service);

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client_.Connected());
    ASSERT_EQ(client_.ReadLine(), kGreeting);
    const std::string src = Service::folder_ / "src";
    WriteFile(src + "/eicar.com", virusscan_test::Eicar());
    WriteFile(src + "/readme.txt", "hello");
    WriteFile(src + "/tool.exe", virusscan_test::PeStub());
  }
  std::string Upload(const std::string& name) { return Service::folder_ / ("upload/" + name); }
  std::string Src() { return Service::folder_ / "src"; }

  LineClient client_{Service::port_};
};

TEST_F(EndToEndTest, TheTestFileIsFoundAndDeletedWithTAndKeptWithF) {
  ASSERT_EQ(virusscan_test::MakeZip(Src() + "/eicar.zip", Src(), {"eicar.com", "readme.txt"}), 0);
  ASSERT_EQ(virusscan_test::MakeTgz(Src() + "/nested.tgz", Src(), {"eicar.zip"}), 0);
  for (const std::string name : {"eicar.com", "eicar.zip", "nested.tgz"}) {
    for (const char* flag : {"f", "t"}) {
      const std::string path = Upload(std::string("_UPLOAD_") + flag + "_" + name);
      std::filesystem::copy_file(Src() + "/" + name, path, std::filesystem::copy_options::overwrite_existing);
      const std::string reply = client_.Ask(std::string("check ") + flag + " \"" + path + "\"\r\n");
      EXPECT_EQ(reply.rfind("OK 111 Eicar-Test-Signature", 0), 0u) << name << " " << reply;
      EXPECT_EQ(virusscan_test::Exists(path), flag[0] == 'f') << name << " " << flag;
    }
  }
  WriteFile(Upload("clean.txt"), "clean");
  EXPECT_EQ(client_.Ask("check t \"" + Upload("clean.txt") + "\"\r\n"), "OK 110 No virus detected\r\n");
  EXPECT_TRUE(virusscan_test::Exists(Upload("clean.txt")));
  const std::string deleted = "The file " + Upload("_UPLOAD_t_eicar.com") + " was deleted.\r\n";
  const std::string log = Service::process_.LogOnceItHolds(deleted);
  EXPECT_NE(log.find(deleted), std::string::npos) << log;
}

TEST_F(EndToEndTest, PathsOutsideTheUploadFolderAreRefused) {
  WriteFile(Service::folder_ / "private.com", virusscan_test::Eicar());
  EXPECT_EQ(client_.Ask("check t \"" + (Service::folder_ / "private.com") + "\"\r\n"), "ERR 201 Invalid argument.\r\n");
  EXPECT_EQ(client_.Ask("check t \"" + Upload("../private.com") + "\"\r\n"), "ERR 201 Invalid argument.\r\n");
  std::filesystem::create_symlink(Service::folder_ / "private.com", Upload("link.com"));
  EXPECT_EQ(client_.Ask("check t \"" + Upload("link.com") + "\"\r\n"), "ERR 201 Invalid argument.\r\n");
  EXPECT_TRUE(virusscan_test::Exists(Service::folder_ / "private.com"));
}

TEST_F(EndToEndTest, RunnableFilesInsideNestedArchives) {
  ASSERT_EQ(virusscan_test::MakeZip(Src() + "/inner.zip", Src(), {"tool.exe"}), 0);
  ASSERT_EQ(virusscan_test::MakeZip(Src() + "/middle.zip", Src(), {"inner.zip", "readme.txt"}), 0);
  ASSERT_EQ(virusscan_test::MakeTgz(Upload("_UPLOAD_run.TMP"), Src(), {"middle.zip"}), 0);
  EXPECT_EQ(client_.Ask("checkrunnable \"holiday.tgz\" \"" + Upload("_UPLOAD_run.TMP") + "\"\r\n"),
            "OK 111 tool.exe\r\n");
  WriteFile(Upload("_UPLOAD_pe.TMP"), virusscan_test::PeStub());
  EXPECT_EQ(client_.Ask("checkrunnable \"setup.exe\" \"" + Upload("_UPLOAD_pe.TMP") + "\"\r\n"), "OK 111 setup.exe\r\n");
  WriteFile(Upload("_UPLOAD_txt.TMP"), "text");
  EXPECT_EQ(client_.Ask("checkrunnable \"a.txt\" \"" + Upload("_UPLOAD_txt.TMP") + "\"\r\n"), "OK 110 No detected\r\n");
  // The extraction folders are gone once the answers are given.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(Service::folder_ / "svc/TempFiles/AvTempFiles")) {
    left.push_back(entry.path().string());
  }
  EXPECT_TRUE(left.empty());
}

TEST_F(EndToEndTest, UnsafeTypesByNameAndInsideArchives) {
  WriteFile(Upload("_UPLOAD_u.TMP"), "text");
  EXPECT_EQ(client_.Ask("checkunsafe \"C:\\\\x\\\\run.VBS\" \"" + Upload("_UPLOAD_u.TMP") + "\"\r\n"), "OK 111 run.VBS\r\n");
  ASSERT_EQ(virusscan_test::MakeZip(Upload("_UPLOAD_z.TMP"), Src(), {"readme.txt", "tool.exe"}), 0);
  EXPECT_EQ(client_.Ask("checkunsafe \"docs.zip\" \"" + Upload("_UPLOAD_z.TMP") + "\"\r\n"), "OK 111 tool.exe\r\n");
  EXPECT_EQ(client_.Ask("checkunsafe \"notes.txt\" \"" + Upload("_UPLOAD_u.TMP") + "\"\r\n"), "OK 110 No detected\r\n");
}

TEST_F(EndToEndTest, ReloadedAllowListShutsOutAndReadmitsThePeer) {
  EXPECT_EQ(client_.Ask("quit\r\n"), "OK 100 Bye!!!\r\n");
  const std::string ini = Service::folder_ / "svc/velkservice5.ini";
  auto greeted = [] {
    LineClient probe(Service::port_);
    return probe.Connected() && probe.ReadLine(3000) == kGreeting;
  };
  WriteFile(ini, Service::Ini("10.1.2.3;"));
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !greeted();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(refused);
  WriteFile(ini, Service::Ini("127.0.0.1;"));
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    admitted = greeted();
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(admitted);
  EXPECT_NE(Service::process_.LogOnceItHolds("127.0.0.1 0 Rejected\r\n").find("127.0.0.1 0 Rejected\r\n"), std::string::npos);
}

TEST_F(EndToEndTest, FiftyClientsTimesAHundredChecksAreAllAnswered) {
  constexpr int kClients = 50;
  constexpr int kChecks = 100;
  WriteFile(Upload("load-clean.txt"), "clean");
  WriteFile(Upload("load-eicar.com"), virusscan_test::Eicar());
  std::atomic<int> clean{0}, found{0}, other{0};
  std::mutex oddLock;
  std::string firstOdd;
  auto odd = [&](const std::string& reply) {
    ++other;
    std::lock_guard<std::mutex> guard(oddLock);
    if (firstOdd.empty()) firstOdd = reply.empty() ? "(no reply)" : reply;
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      LineClient client(Service::port_);
      if (const std::string greeting = client.ReadLine(); greeting != kGreeting) {
        odd("greeting " + greeting);
        other += kChecks - 1;
        return;
      }
      for (int i = 0; i < kChecks; ++i) {
        const bool infected = (c + i) % 10 == 0;
        const std::string reply =
            client.Ask("check f \"" + Upload(infected ? "load-eicar.com" : "load-clean.txt") + "\"\r\n");
        if (!infected && reply == "OK 110 No virus detected\r\n") {
          ++clean;
        } else if (infected && reply.rfind("OK 111 Eicar-Test-Signature", 0) == 0) {
          ++found;
        } else {
          odd(reply);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(other.load(), 0) << "first unexpected reply: " << firstOdd;
  EXPECT_EQ(clean.load() + found.load(), kClients * kChecks);
  EXPECT_EQ(found.load(), kClients * kChecks / 10);
}

// Last: it stops clamd for the rest of the program.
TEST_F(EndToEndTest, ZClamdDownAnswersNoEngine) {
  {
    LineClient clamd(Service::clamdPort_);
    ASSERT_TRUE(clamd.Connected());
    clamd.Send("SHUTDOWN\r");
    EXPECT_TRUE(clamd.Closed());
  }
  WriteFile(Upload("after.txt"), "x");
  std::string reply;
  for (int i = 0; i < 100; ++i) {
    reply = client_.Ask("check t \"" + Upload("after.txt") + "\"\r\n");
    if (reply != "OK 110 No virus detected\r\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(reply, "ERR 203 No zkengine4 is activated.\r\n");
  EXPECT_EQ(client_.Ask("version\r\n"), "ERR 203 No zkengine4 is activated.\r\n");
}

}  // namespace
