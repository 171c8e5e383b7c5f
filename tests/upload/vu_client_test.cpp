// The temporary-file client against a small Vdtp server on 127.0.0.1: the
// exact request bodies, the request sequence (command, then "quit"), what the
// answers mean, and the TempFileMgr object on top.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/dispatch_driver.h"
#include "platform/com/ptr.h"
#include "platform/xml/xml_reader.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "shared/vdtp.h"
#include "tests/support/registry_folder.h"
#include "tests/upload/fake_vu_server.h"
#include "upload/temp_file_manager.h"
#include "upload/vu_client.h"

namespace {

using vu_test::FakeVuServer;
using vu_test::ServicePort;

const std::string kHead = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

TEST(VuClientTest, RequestBodiesAreExact) {
  std::string body;
  ASSERT_TRUE(VuClient::CVuSession::BuildAddFileXml(u"C:\\a.tmp", 30, &body));
  EXPECT_EQ(body, kHead + "<params><file>C:\\a.tmp</file><lifetime>30</lifetime></params>");
  ASSERT_TRUE(VuClient::CVuSession::BuildAddFileXml(u"/t/x", -5, &body));
  EXPECT_EQ(body, kHead + "<params><file>/t/x</file><lifetime>-5</lifetime></params>");
  ASSERT_TRUE(VuClient::CVuSession::BuildDiscardFileXml(u"/up/_SPLIT_UPLOAD_k.TMP", &body));
  EXPECT_EQ(body, kHead + "<params><file>/up/_SPLIT_UPLOAD_k.TMP</file></params>");
  EXPECT_FALSE(VuClient::CVuSession::BuildDiscardFileXml(u"/up/\u0001", &body));
}

TEST(VuClientTest, AddFileSendsCommandThenQuit) {
  FakeVuServer server;
  ServicePort port(server.Port());
  VuClient::CVuSession session;
  EXPECT_TRUE(session.AddFile(u"/up/a&b<c>.tmp", 0));
  EXPECT_FALSE(session.IsConnected());
  const auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].command, "add-file");
  EXPECT_EQ(seen[0].body, kHead + "<params><file>/up/a&amp;b&lt;c&gt;.tmp</file><lifetime>0</lifetime></params>");
  EXPECT_EQ(seen[1].command, "quit");
  EXPECT_EQ(seen[1].body, "");

  // The escaped path reads back unchanged.
  auto reader = velk::XmlReader::Create(seen[0].body.data(), seen[0].body.size());
  ASSERT_NE(reader, nullptr);
  std::string file;
  std::string current;
  while (reader->Read() == velk::XmlReadResult::kNode) {
    if (reader->NodeType() == velk::XmlNodeType::kElement) current = reader->LocalName();
    if (reader->NodeType() == velk::XmlNodeType::kText && current == "file") file = reader->Value();
  }
  EXPECT_EQ(file, "/up/a&b<c>.tmp");
}

TEST(VuClientTest, RefusedRequestStillAnswersTrue) {
  FakeVuServer server(3);
  ServicePort port(server.Port());
  VuClient::CVuSession session;
  EXPECT_TRUE(session.DiscardFile(u"/up/x.tmp"));
  const auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].command, "discard-file");
}

TEST(VuClientTest, FailedExchangeAfterConnectAnswersTrue) {
  FakeVuServer server(0, "", /*dropFirst=*/true);
  ServicePort port(server.Port());
  VuClient::CVuSession session;
  EXPECT_TRUE(session.AddFile(u"/up/x.tmp", 30));
}

TEST(VuClientTest, UnreachableServiceAnswersFalse) {
  client_test::RefusingPort refusing;
  ServicePort port(refusing.Port());
  VuClient::CVuSession session;
  EXPECT_FALSE(session.AddFile(u"/up/x.tmp", 30));
  EXPECT_FALSE(session.DiscardFile(u"/up/x.tmp"));
  EXPECT_FALSE(session.IsConnected());
}

TEST(VuClientTest, ExecuteHandsOutReplyBodyAndReturn) {
  FakeVuServer server(0, "reply-bytes");
  VuClient::CVuSession session;
  ASSERT_TRUE(session.Connect(server.Port(), 10));
  BYTE* reply = nullptr;
  LONG length = -1;
  EXPECT_EQ(session.Execute("ping", reinterpret_cast<const BYTE*>("x"), 1, &reply, &length), 0u);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(length, 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply)), "reply-bytes");  // NUL after the body
  delete[] reply;

  FakeVuServer refusing(3, "ignored");
  VuClient::CVuSession other;
  ASSERT_TRUE(other.Connect(refusing.Port(), 10));
  reply = nullptr;
  EXPECT_EQ(other.Execute("add-file", nullptr, 0, &reply, &length), 3u);
  EXPECT_EQ(reply, nullptr);
}

TEST(VuClientTest, ExecuteReportsPeerCloseAsErrorNumber) {
  FakeVuServer server(0, "", /*dropFirst=*/true);
  VuClient::CVuSession session;
  ASSERT_TRUE(session.Connect(server.Port(), 10));
  EXPECT_EQ(session.Execute("add-file", nullptr, 0, nullptr, nullptr), 10058u);
  EXPECT_TRUE(session.IsConnected());  // the client stays in place
}

// The setting TempFileServicePort names the service's port; a value that is
// no port (or not a REG_DWORD) leaves the default, and the tests' override
// wins over the setting.
class VuClientSettingTest : public velk::test::RegistryFolderTest {
 protected:
  static void Set(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, VuClient::kVuServicePortSetting, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void SetDword(DWORD value) { Set(REG_DWORD, &value, sizeof value); }
};

TEST_F(VuClientSettingTest, SettingNamesThePortEveryCallUses) {
  EXPECT_EQ(VuClient::CVuSession::ServicePort(), 19973);
  FakeVuServer server;
  SetDword(server.Port());
  EXPECT_EQ(VuClient::CVuSession::ServicePort(), server.Port());
  velk::ComPtr<ITempFileMgr> mgr;
  ASSERT_EQ(CreateTempFileMgr(nullptr, IID_ITempFileMgr, reinterpret_cast<void**>(mgr.Receive())), S_OK);
  velk::Bstr path(u"/up/x.tmp");
  VARIANT_BOOL result = VARIANT_FALSE;
  EXPECT_EQ(mgr->AddFile(path.get(), 30, &result), S_OK);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(VuClient::CVuSession().DiscardFile(u"/up/x.tmp"));
  EXPECT_EQ(server.Seen().size(), 4u);

  FakeVuServer other;
  ServicePort scope(other.Port());
  EXPECT_EQ(VuClient::CVuSession::ServicePort(), other.Port());
}

TEST_F(VuClientSettingTest, ValueThatIsNoPortLeavesTheDefault) {
  for (const DWORD value : {0u, 65536u, 0xFFFFFFFFu}) {
    SetDword(value);
    EXPECT_EQ(VuClient::CVuSession::ServicePort(), 19973) << value;
  }
  const std::u16string text = u"12345";
  Set(REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  EXPECT_EQ(VuClient::CVuSession::ServicePort(), 19973);
  SetDword(65535);
  EXPECT_EQ(VuClient::CVuSession::ServicePort(), 65535);
}

TEST(TempFileMgrTest, AnswersTrueWhenReachedFalseOtherwise) {
  velk::ComPtr<ITempFileMgr> mgr;
  ASSERT_EQ(CreateTempFileMgr(nullptr, IID_ITempFileMgr, reinterpret_cast<void**>(mgr.Receive())), S_OK);
  velk::Bstr path(u"/up/x.tmp");
  VARIANT_BOOL result = 7;
  {
    FakeVuServer server;
    ServicePort port(server.Port());
    EXPECT_EQ(mgr->AddFile(path.get(), 30, &result), S_OK);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(mgr->DiscardFile(path.get(), &result), S_OK);
    EXPECT_EQ(result, -1);
    ASSERT_EQ(server.Seen().size(), 4u);
  }
  client_test::RefusingPort refusing;
  ServicePort port(refusing.Port());
  EXPECT_EQ(mgr->AddFile(path.get(), 30, &result), S_OK);
  EXPECT_EQ(result, 0);
}

// A registration the service refuses (Return 3) would never be deleted: FALSE.
TEST(TempFileMgrTest, RefusedRegistrationAnswersFalse) {
  velk::ComPtr<ITempFileMgr> mgr;
  ASSERT_EQ(CreateTempFileMgr(nullptr, IID_ITempFileMgr, reinterpret_cast<void**>(mgr.Receive())), S_OK);
  FakeVuServer server(3);
  ServicePort port(server.Port());
  velk::Bstr path(u"/up/x.tmp");
  VARIANT_BOOL result = 7;
  EXPECT_EQ(mgr->AddFile(path.get(), 30, &result), S_OK);
  EXPECT_EQ(result, 0);
  ASSERT_FALSE(server.Seen().empty());
  EXPECT_EQ(server.Seen()[0].command, "add-file");
}

TEST(TempFileMgrTest, ScriptsCallByName) {
  velk::ComPtr<IDispatch> mgr;
  ASSERT_EQ(CreateTempFileMgr(nullptr, IID_IDispatch, reinterpret_cast<void**>(mgr.Receive())), S_OK);
  const velk::DispatchDriver script(mgr.get());
  DISPID id = 0;
  ASSERT_EQ(script.GetIdOfName(u"addfile", &id), S_OK);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(script.GetIdOfName(u"DiscardFile", &id), S_OK);
  EXPECT_EQ(id, 2);
  FakeVuServer server;
  ServicePort port(server.Port());
  // A number given as text is coerced, as a script host would pass it.
  velk::DispatchResult added = script.Call(u"AddFile", {velk::Variant(u"/up/x.tmp"), velk::Variant(u"30")});
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added.value->vt, VT_BOOL);
  EXPECT_EQ(added.value->boolVal, VARIANT_TRUE);
  const auto seen = server.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].body, kHead + "<params><file>/up/x.tmp</file><lifetime>30</lifetime></params>");
}

}  // namespace
