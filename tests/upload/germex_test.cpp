// Germex against a scripted line server on loopback: what it sends for each
// call, how it reads the replies, form items, and how failures reach the page.
#include "upload/germex.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "tests/support/loopback_server.h"
#include "upload/forms.h"

namespace {

// Greets every connection and answers each line it reads with Reply(line).
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string greeting = "OK 100 VELKUpload5 Utility Service, ready!\r\n")
      : greeting_(std::move(greeting)), server_([this](int fd, const std::atomic<bool>& stop) { Serve(fd, stop); }) {}
  LONG Port() const { return server_.Port(); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  std::function<std::string(const std::string&)> reply = [](const std::string&) {
    return std::string("OK 110 No virus detected\r\n");
  };

 private:
  void Serve(int fd, const std::atomic<bool>& stop) {
    send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    while (!stop) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      const std::string line(buffer, static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
      }
      const std::string answer = reply(line);
      if (answer.empty()) break;  // the server goes away without a word
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  std::string greeting_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  test_support::LoopbackServer server_;  // last: its threads stop before the rest goes
};

class GermexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateGermex(nullptr, IID_IGermex, reinterpret_cast<void**>(germex_.Receive())), S_OK);
  }
  VARIANT_BOOL Open() {
    VARIANT_BOOL opened = VARIANT_FALSE;
    EXPECT_EQ(germex_->Open(server_.Port(), &opened), S_OK);
    return opened;
  }
  velk::ComPtr<IForms> FormItem(const char16_t* clientName, const char16_t* tmpPath) {
    velk::ComPtr<IForms> forms;
    EXPECT_EQ(velk::NewObjectAs<CForms>(&forms), S_OK);
    EXPECT_EQ(forms->InsertEx(u"file1", clientName, clientName, tmpPath, 10, u"application/octet-stream", u"/up", 0,
                              0, 0, 1),
              S_OK);
    return forms;
  }

  ScriptedServer server_;
  velk::ComPtr<IGermex> germex_;
};

constexpr HRESULT kEngineError = static_cast<HRESULT>(0x80040000 + 619);
constexpr HRESULT kFormError = static_cast<HRESULT>(0x80040000 + 628);

TEST(GermexReplyTest, CodesAndTexts) {
  const struct {
    const char* reply;
    bool ok;
    LONG code;
    std::u16string text;
  } cases[] = {
      {"OK 111 Eicar-Test-Signature\r\n", true, 111, u"Eicar-Test-Signature"},
      {"ERR 203 No zkengine4 is activated.\r\n", false, 203, u"No zkengine4 is activated."},
      {"OK 110\r\n", true, 110, u""},
      {"OK 111 \xED\x95\x9C.exe\r\n\r\n", true, 111, u"\uD55C.exe"},
      {"", false, 0, u""},
  };
  for (const auto& c : cases) {
    LONG code = -1;
    std::u16string text;
    EXPECT_EQ(GermexReply::Parse(c.reply, code, text), c.ok) << c.reply;
    EXPECT_EQ(code, c.code) << c.reply;
    EXPECT_EQ(text, c.text) << c.reply;
  }
}

TEST_F(GermexTest, WithoutOpenEveryCallFails) {
  velk::Bstr version;
  EXPECT_EQ(germex_->get_Version(version.Receive()), E_FAIL);
  velk::Variant found, name;
  EXPECT_EQ(germex_->CheckVirus(velk::Bstr(u"/x").get(), -1, found.AsInput(), name.AsInput()), E_FAIL);
}

TEST_F(GermexTest, OpenReadsTheGreetingAndVersionAsksTheServer) {
  ASSERT_EQ(Open(), -1);
  server_.reply = [](const std::string&) { return std::string("OK 100 ClamAV 1.4.6\r\n"); };
  velk::Bstr version;
  ASSERT_EQ(germex_->get_Version(version.Receive()), S_OK);
  EXPECT_EQ(std::u16string(version.get()), u"ClamAV 1.4.6");
  EXPECT_EQ(server_.Lines(), std::vector<std::string>{"version\r\n"});
  EXPECT_EQ(germex_->Close(), S_OK);
}

TEST_F(GermexTest, OpenAnswersFalseForAWrongGreetingOrNoServer) {
  ScriptedServer busy("ERR 200 Invalid command.\r\n");
  VARIANT_BOOL opened = VARIANT_TRUE;
  EXPECT_EQ(germex_->Open(busy.Port(), &opened), S_OK);
  EXPECT_EQ(opened, 0);
  const LONG closedPort = [] {
    ScriptedServer gone;
    return gone.Port();
  }();
  EXPECT_EQ(germex_->Open(closedPort, &opened), S_OK);
  EXPECT_EQ(opened, 0);
  // After a failed Open a check reports the failure instead of "nothing found".
  velk::Variant found(true), name;
  EXPECT_EQ(germex_->CheckVirus(velk::Bstr(u"/up/a.txt").get(), -1, found.AsInput(), name.AsInput()), kEngineError);
  EXPECT_EQ(found->vt, VT_BOOL);
  EXPECT_EQ(found->boolVal, VARIANT_FALSE);
  EXPECT_EQ(name->vt, VT_EMPTY);
}

TEST_F(GermexTest, CheckVirusSendsTheFlagAndReadsTheVerdict) {
  ASSERT_EQ(Open(), -1);
  const struct {
    LONG autoDelete;
    std::string reply;
    HRESULT hr;
    VARIANT_BOOL found;
    std::u16string name;
    std::string line;
  } cases[] = {
      {-1, "OK 111 Eicar-Test-Signature\r\n", S_OK, VARIANT_TRUE, u"Eicar-Test-Signature",
       "check t \"/up/\xED\x95\x9C a.txt\"\r\n"},
      {1, "OK 110 No virus detected\r\n", S_OK, VARIANT_FALSE, u"No virus detected",
       "check f \"/up/\xED\x95\x9C a.txt\"\r\n"},
      {0, "ERR 203 No zkengine4 is activated.\r\n", kEngineError, VARIANT_FALSE, u"No zkengine4 is activated.",
       "check f \"/up/\xED\x95\x9C a.txt\"\r\n"},
      {0, "ERR 201 Invalid argument.\r\n", kEngineError, VARIANT_FALSE, u"Invalid argument.",
       "check f \"/up/\xED\x95\x9C a.txt\"\r\n"},
  };
  for (const auto& c : cases) {
    server_.reply = [&](const std::string&) { return c.reply; };
    velk::Variant found(std::int32_t{5}), name;
    EXPECT_EQ(germex_->CheckVirus(velk::Bstr(u"/up/\uD55C a.txt").get(), c.autoDelete, found.AsInput(),
                                  name.AsInput()),
              c.hr)
        << c.reply;
    if (c.hr == kEngineError) {
      // The service's reply names the cause beside the usual text.
      velk::ComPtr<IErrorInfo> info;
      ASSERT_EQ(GetErrorInfo(0, info.Receive()), S_OK);
      velk::Bstr description;
      info->GetDescription(description.Receive());
      const std::string reply = c.reply.substr(0, c.reply.size() - 2);
      EXPECT_EQ(std::u16string(description.view()),
                u"The clamav engine for VELKUpload is not running properly. (" +
                    std::u16string(reply.begin(), reply.end()) + u")");
    }
    EXPECT_EQ(found->vt, VT_BOOL);
    EXPECT_EQ(found->boolVal, c.found) << c.reply;
    ASSERT_EQ(name->vt, VT_BSTR);
    EXPECT_EQ(std::u16string(name->bstrVal), c.name);
    EXPECT_EQ(server_.Lines().back(), c.line);
  }
}

TEST_F(GermexTest, PathsThatCannotTravelWholeAreNotSent) {
  ASSERT_EQ(Open(), -1);
  for (const char16_t* path : {u"/up/a\".txt", u"/up/a\r\nquit.txt"}) {
    velk::Variant found, name;
    EXPECT_EQ(germex_->CheckVirus(velk::Bstr(path).get(), -1, found.AsInput(), name.AsInput()), kEngineError);
    EXPECT_EQ(found->boolVal, VARIANT_FALSE);
  }
  EXPECT_TRUE(server_.Lines().empty());
}

TEST_F(GermexTest, FormItemsByDispatchAndByReference) {
  ASSERT_EQ(Open(), -1);
  server_.reply = [](const std::string& line) {
    return std::string(line.rfind("checkunsafe", 0) == 0 ? "OK 111 setup.exe\r\n" : "OK 110 No detected\r\n");
  };
  auto forms = FormItem(u"C:\\docs\\setup.exe", u"/up/_UPLOAD_1_1.TMP");
  velk::Variant item(static_cast<IDispatch*>(forms.get()));
  velk::Variant found, name;
  ASSERT_EQ(germex_->CheckUnsafeFileType(*item.ptr(), found.AsInput(), name.AsInput()), S_OK);
  EXPECT_EQ(found->boolVal, VARIANT_TRUE);
  EXPECT_EQ(std::u16string(name->bstrVal), u"setup.exe");
  EXPECT_EQ(server_.Lines().back(), "checkunsafe \"C:\\docs\\setup.exe\" \"/up/_UPLOAD_1_1.TMP\"\r\n");

  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_BYREF | VT_VARIANT;
  byRef.pvarVal = const_cast<VARIANT*>(item.ptr());
  velk::Variant found2, name2;
  ASSERT_EQ(germex_->CheckRunnableFile(byRef, found2.AsInput(), name2.AsInput()), S_OK);
  EXPECT_EQ(found2->boolVal, VARIANT_FALSE);
  EXPECT_EQ(std::u16string(name2->bstrVal), u"No detected");
  EXPECT_EQ(server_.Lines().back(), "checkrunnable \"C:\\docs\\setup.exe\" \"/up/_UPLOAD_1_1.TMP\"\r\n");
}

TEST_F(GermexTest, ClientNamesCannotShiftTheArguments) {
  ASSERT_EQ(Open(), -1);
  auto forms = FormItem(u"a\" \"/etc/passwd\r\n.exe", u"/up/_UPLOAD_1_2.TMP");
  velk::Variant item(static_cast<IDispatch*>(forms.get()));
  velk::Variant found, name;
  ASSERT_EQ(germex_->CheckUnsafeFileType(*item.ptr(), found.AsInput(), name.AsInput()), S_OK);
  EXPECT_EQ(server_.Lines().back(), "checkunsafe \"a_ _/etc/passwd__.exe\" \"/up/_UPLOAD_1_2.TMP\"\r\n");
}

TEST_F(GermexTest, AnItemWithoutFileSendsNothingAndNonFormsAreRefused) {
  ASSERT_EQ(Open(), -1);
  auto forms = FormItem(u"", u"");
  velk::Variant item(static_cast<IDispatch*>(forms.get()));
  velk::Variant found(true), name(u"x");
  ASSERT_EQ(germex_->CheckRunnableFile(*item.ptr(), found.AsInput(), name.AsInput()), S_OK);
  EXPECT_EQ(found->boolVal, VARIANT_FALSE);
  EXPECT_EQ(name->vt, VT_EMPTY);
  EXPECT_TRUE(server_.Lines().empty());

  // A field the request did not carry: an empty Forms, no file, no traffic.
  velk::ComPtr<IForms> missing;
  ASSERT_EQ(velk::NewObjectAs<CForms>(&missing), S_OK);
  velk::Variant missingItem(static_cast<IDispatch*>(missing.get()));
  velk::Variant found2(true), name2(u"x");
  ASSERT_EQ(germex_->CheckUnsafeFileType(*missingItem.ptr(), found2.AsInput(), name2.AsInput()), S_OK);
  EXPECT_EQ(found2->vt, VT_BOOL);
  EXPECT_EQ(found2->boolVal, VARIANT_FALSE);
  EXPECT_EQ(name2->vt, VT_EMPTY);
  EXPECT_TRUE(server_.Lines().empty());

  velk::Variant number(std::int32_t{3});
  EXPECT_EQ(germex_->CheckUnsafeFileType(*number.ptr(), nullptr, nullptr), kFormError);
  velk::Variant notAForm(static_cast<IDispatch*>(germex_.get()));
  EXPECT_EQ(germex_->CheckUnsafeFileType(*notAForm.ptr(), nullptr, nullptr), kFormError);
}

TEST_F(GermexTest, ABrokenConnectionDuringACheckIsReported) {
  ASSERT_EQ(Open(), -1);
  server_.reply = [](const std::string&) { return std::string(); };
  auto forms = FormItem(u"a.zip", u"/up/_UPLOAD_1_3.TMP");
  velk::Variant item(static_cast<IDispatch*>(forms.get()));
  velk::Variant found(true), name;
  EXPECT_EQ(germex_->CheckRunnableFile(*item.ptr(), found.AsInput(), name.AsInput()), kEngineError);
  EXPECT_EQ(found->boolVal, VARIANT_FALSE);
  EXPECT_EQ(name->vt, VT_EMPTY);
  EXPECT_EQ(germex_->Close(), S_OK);
  EXPECT_EQ(germex_->CheckRunnableFile(*item.ptr(), found.AsInput(), name.AsInput()), E_FAIL);
}

// A page calls the checks with all their arguments; the outputs reach
// variables passed by reference, and the calls answer nothing.
TEST_F(GermexTest, ScriptsPassEveryArgumentAndGetNoResult) {
  ASSERT_EQ(Open(), -1);
  server_.reply = [](const std::string& line) {
    return std::string(line.rfind("check ", 0) == 0 ? "OK 111 Eicar-Test-Signature\r\n" : "OK 111 setup.exe\r\n");
  };
  const velk::DispatchDriver script(static_cast<IDispatch*>(germex_.get()));
  auto byRef = [](velk::Variant& target) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_VARIANT;
    v.pvarVal = const_cast<VARIANT*>(target.ptr());
    return velk::Variant(v);
  };
  velk::Variant found, name;
  velk::DispatchResult r =
      script.Call(u"CheckVirus", {velk::Variant(u"/up/a.com"), velk::Variant(true), byRef(found), byRef(name)});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.value->vt, VT_EMPTY);
  EXPECT_EQ(found->vt, VT_BOOL);
  EXPECT_EQ(found->boolVal, VARIANT_TRUE);
  ASSERT_EQ(name->vt, VT_BSTR);
  EXPECT_EQ(std::u16string(name->bstrVal), u"Eicar-Test-Signature");
  EXPECT_EQ(server_.Lines().back(), "check t \"/up/a.com\"\r\n");

  // Variables passed by value (as JScript passes them) are accepted too.
  auto forms = FormItem(u"setup.exe", u"/up/_UPLOAD_1_4.TMP");
  const velk::Variant item(static_cast<IDispatch*>(forms.get()));
  for (const char16_t* method : {u"CheckUnsafeFileType", u"CheckRunnableFile"}) {
    r = script.Call(method, {item, velk::Variant(), velk::Variant()});
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.value->vt, VT_EMPTY);
  }
  EXPECT_EQ(script.Call(u"CheckVirus", {velk::Variant(u"/up/a.com"), velk::Variant(true), velk::Variant()}).hr,
            DISP_E_BADPARAMCOUNT);

  server_.reply = [](const std::string&) { return std::string("ERR 203 No zkengine4 is activated.\r\n"); };
  r = script.Call(u"CheckVirus", {velk::Variant(u"/up/a.com"), velk::Variant(true), byRef(found), byRef(name)});
  EXPECT_EQ(r.hr, DISP_E_EXCEPTION);
  EXPECT_EQ(r.excepInfo.scode, kEngineError);
  EXPECT_EQ(std::u16string(r.excepInfo.description.get()),
            u"The clamav engine for VELKUpload is not running properly. (ERR 203 No zkengine4 is activated.)");
  EXPECT_EQ(found->boolVal, VARIANT_FALSE);
}

}  // namespace
