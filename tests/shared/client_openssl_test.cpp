// CClientOpenSSL against loopback peers: plain replies, peer close, time-outs
// and refused connections on a loopback server; the verifying TLS handshake
// against `openssl s_server` with certificates made at test time.
#include "shared/client_openssl.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/win32/errors.h"
#include "shared/cli_recv_buffer.h"
#include "tests/shared/client_test_support.h"

namespace {

using client_test::LoopbackServer;
using client_test::ReadUntil;
using client_test::WriteAll;

using client_test::Text;
using client_test::FailureOf;

// The reversing test server ends its lines with LF alone.
class LineClient : public CClientOpenSSL {
 public:
  explicit LineClient(bool tlsOnConnect, DWORD timeoutMs = 5000) : CClientOpenSSL(tlsOnConnect, 0, timeoutMs) {
    SetTerminator(reinterpret_cast<const BYTE*>("\n"), 1);
  }
};

std::string Exchange(CClientOpenSSL& client, const std::string& line) {
  DWORD sent = 0;
  EXPECT_TRUE(client.Send(reinterpret_cast<const BYTE*>(line.data()), static_cast<DWORD>(line.size()), sent, 0, false).ok());
  EXPECT_EQ(sent, line.size());
  CCliRecvBuffer buffer(256, 100);
  EXPECT_TRUE(client.Receive(buffer, 0, false).ok());
  return Text(buffer);
}

// ---- Without TLS -------------------------------------------------------

TEST(ClientOpenSslPlain, EchoesALine) {
  LoopbackServer server([](int fd, const std::atomic<bool>&) {
    const std::string line = ReadUntil(fd, "\r\n");
    WriteAll(fd, "220 " + line);
    ReadUntil(fd, "never");
  });
  CClientOpenSSL client(false, 0, 3000);
  ASSERT_TRUE(client.Connect("localhost", server.Port(), 0, "").ok());
  EXPECT_STREQ(client.GetHost(), "127.0.0.1");
  EXPECT_FALSE(client.IsTlsActive());
  EXPECT_TRUE(client.IsAlive());
  EXPECT_EQ(Exchange(client, "EHLO x\r\n"), "220 EHLO x\r\n");
  client.Close(false);
  EXPECT_EQ(client.GetSocket(), -1);
  client.Close(false);
}

TEST(ClientOpenSslPlain, PeerCloseIsAlwaysAnError) {
  LoopbackServer server([](int fd, const std::atomic<bool>&) { WriteAll(fd, "partial"); });
  CClientOpenSSL client(false, 0, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  CCliRecvBuffer buffer(256, 100);
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 0, false); }), kClientPeerClosed);
  EXPECT_EQ(client.LastError(), kClientPeerClosed);
  EXPECT_EQ(client.GetSocket(), -1);
}

TEST(ClientOpenSslPlain, ReceiveTimesOutInWholeSeconds) {
  LoopbackServer server([](int fd, const std::atomic<bool>& stop) { client_test::WaitForCloseOr(fd, stop); });
  CClientOpenSSL client(false, 0, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  CCliRecvBuffer buffer(256, 100);
  // Below one second the wait is a poll without waiting.
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 900, false); }), ERROR_TIMEOUT);
  EXPECT_EQ(client.GetSocket(), -1);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 1000, false); }), ERROR_TIMEOUT);
}

TEST(ClientOpenSslPlain, RefusedConnectionIsReportedAsRefused) {
  client_test::RefusingPort port;
  CClientOpenSSL client(false, 0, 3000);
  EXPECT_EQ(FailureOf([&] { return client.Connect("127.0.0.1", port.Port(), 0, ""); }), WSAECONNREFUSED);
  EXPECT_EQ(client.GetSocket(), -1);
}

TEST(ClientOpenSslPlain, ConnectWaitTimesOut) {
  client_test::FullBacklogPort port;
  if (!port.Ok()) GTEST_SKIP() << "the loopback stack here completes every connect at once";
  CClientOpenSSL client(false, 0, 3000);
  EXPECT_EQ(FailureOf([&] { return client.Connect("127.0.0.1", port.Port(), 1000, ""); }), ERROR_TIMEOUT);
  EXPECT_EQ(client.GetSocket(), -1);
}

TEST(ClientOpenSslPlain, StartTlsWithoutASocketFails) {
  CClientOpenSSL client(false, 0, 3000);
  EXPECT_FALSE(client.StartTls());
  EXPECT_EQ(client.LastError(), WSAENOTSOCK);
}

TEST(ClientOpenSslPlain, InitNetworkLibrariesIsRepeatable) {
  EXPECT_TRUE(InitNetworkLibraries());
  EXPECT_TRUE(InitNetworkLibraries());
  CleanupNetworkLibraries();
  EXPECT_TRUE(InitNetworkLibraries());
}

// ---- With TLS ----------------------------------------------------------

class ClientOpenSslTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<client_test::TempDir>();
    certs_ = std::make_unique<client_test::TestCertificates>(dir_->Path());
    if (!certs_->Ok() || !certs_->MakeServer("localhost", "DNS:localhost") ||
        !certs_->MakeServer("elsewhere", "DNS:elsewhere.test") || !certs_->MakeServer("address", "IP:127.0.0.1")) {
      return;
    }
    localhost_ = std::make_unique<client_test::TlsReverseServer>(certs_->Cert("localhost"), certs_->Key("localhost"));
    elsewhere_ = std::make_unique<client_test::TlsReverseServer>(certs_->Cert("elsewhere"), certs_->Key("elsewhere"));
    // Shows the localhost certificate only to a client that sends the name
    // localhost as SNI, and the address certificate to any other.
    sni_ = std::make_unique<client_test::TlsReverseServer>(
        certs_->Cert("address"), certs_->Key("address"),
        std::vector<std::string>{"-servername", "localhost", "-cert2", certs_->Cert("localhost"), "-key2",
                                 certs_->Key("localhost")});
  }
  static void TearDownTestSuite() {
    localhost_.reset();
    elsewhere_.reset();
    sni_.reset();
    certs_.reset();
    dir_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(localhost_ && localhost_->Port() != 0 && elsewhere_ && elsewhere_->Port() != 0 && sni_ &&
                sni_->Port() != 0)
        << "openssl could not make the test certificates or start s_server";
    CClientOpenSSL::SetExtraCaFile(nullptr);
    unsetenv(kTlsCaFileVariable);
  }
  void TearDown() override {
    CClientOpenSSL::SetExtraCaFile(nullptr);
    unsetenv(kTlsCaFileVariable);
  }

  static std::unique_ptr<client_test::TempDir> dir_;
  static std::unique_ptr<client_test::TestCertificates> certs_;
  static std::unique_ptr<client_test::TlsReverseServer> localhost_;
  static std::unique_ptr<client_test::TlsReverseServer> elsewhere_;
  static std::unique_ptr<client_test::TlsReverseServer> sni_;
};

std::unique_ptr<client_test::TempDir> ClientOpenSslTls::dir_;
std::unique_ptr<client_test::TestCertificates> ClientOpenSslTls::certs_;
std::unique_ptr<client_test::TlsReverseServer> ClientOpenSslTls::localhost_;
std::unique_ptr<client_test::TlsReverseServer> ClientOpenSslTls::elsewhere_;
std::unique_ptr<client_test::TlsReverseServer> ClientOpenSslTls::sni_;

TEST_F(ClientOpenSslTls, VerifiesAgainstTheExtraCaFile) {
  CClientOpenSSL::SetExtraCaFile(certs_->CaFile().c_str());
  EXPECT_EQ(CClientOpenSSL::GetExtraCaFile(), certs_->CaFile());
  LineClient client(true);
  ASSERT_TRUE(client.Connect("localhost", localhost_->Port(), 0, "").ok());
  EXPECT_TRUE(client.IsTlsActive());
  EXPECT_EQ(Exchange(client, "hello\r\n"), "olleh\n");
  const std::string reply = Exchange(client, std::string(5000, 'a') + "b\r\n");
  EXPECT_TRUE(reply == "b" + std::string(5000, 'a') + "\n") << reply.size();
  client.Close(false);
  EXPECT_FALSE(client.IsTlsActive());
}

TEST_F(ClientOpenSslTls, TakesTheCaFileFromTheEnvironment) {
  setenv(kTlsCaFileVariable, certs_->CaFile().c_str(), 1);
  LineClient client(true);
  ASSERT_TRUE(client.Connect("localhost", localhost_->Port(), 0, "").ok());
  EXPECT_EQ(Exchange(client, "abc\r\n"), "cba\n");
  client.Close(false);
}

TEST_F(ClientOpenSslTls, FailsWithoutTheTestCa) {
  LineClient client(true);
  EXPECT_EQ(FailureOf([&] { return client.Connect("localhost", localhost_->Port(), 0, ""); }), static_cast<DWORD>(SSL_ERROR_SSL));
  EXPECT_EQ(client.LastError(), static_cast<DWORD>(SSL_ERROR_SSL));
  EXPECT_EQ(client.GetSocket(), -1);
  EXPECT_FALSE(client.IsTlsActive());
}

TEST_F(ClientOpenSslTls, FailsOnAWrongHostName) {
  CClientOpenSSL::SetExtraCaFile(certs_->CaFile().c_str());
  LineClient byName(true);
  EXPECT_EQ(FailureOf([&] { return byName.Connect("localhost", elsewhere_->Port(), 0, ""); }), static_cast<DWORD>(SSL_ERROR_SSL));
  // The certificate names localhost, not the address.
  LineClient byAddress(true);
  EXPECT_EQ(FailureOf([&] { return byAddress.Connect("127.0.0.1", localhost_->Port(), 0, ""); }), static_cast<DWORD>(SSL_ERROR_SSL));
}

TEST_F(ClientOpenSslTls, SendsTheHostNameAsSni) {
  CClientOpenSSL::SetExtraCaFile(certs_->CaFile().c_str());
  LineClient client(true);
  ASSERT_TRUE(client.Connect("localhost", sni_->Port(), 0, "").ok());
  EXPECT_EQ(Exchange(client, "sni\r\n"), "ins\n");
  client.Close(false);
}

TEST_F(ClientOpenSslTls, VerifiesAnAddressAgainstTheCertificatesAddress) {
  CClientOpenSSL::SetExtraCaFile(certs_->CaFile().c_str());
  LineClient client(true);
  ASSERT_TRUE(client.Connect("127.0.0.1", sni_->Port(), 0, "").ok());
  EXPECT_EQ(Exchange(client, "ip\r\n"), "pi\n");
  client.Close(false);
}

TEST_F(ClientOpenSslTls, FailsWhenTheCaFileCannotBeLoaded) {
  CClientOpenSSL::SetExtraCaFile((dir_->Path() / "missing.pem").c_str());
  LineClient client(false);
  ASSERT_TRUE(client.Connect("localhost", localhost_->Port(), 0, "").ok());
  EXPECT_FALSE(client.StartTls());
  EXPECT_EQ(client.LastError(), static_cast<DWORD>(SSL_ERROR_SSL));
  EXPECT_FALSE(client.IsTlsActive());
  client.Close(true);
}

TEST_F(ClientOpenSslTls, StartTlsAfterAPlainConnect) {
  CClientOpenSSL::SetExtraCaFile(certs_->CaFile().c_str());
  LineClient client(false);
  ASSERT_TRUE(client.Connect("localhost", localhost_->Port(), 0, "").ok());
  EXPECT_FALSE(client.IsTlsActive());
  ASSERT_TRUE(client.StartTls());
  EXPECT_EQ(client.LastError(), 0u);
  EXPECT_TRUE(client.IsTlsActive());
  EXPECT_EQ(Exchange(client, "xyz\r\n"), "zyx\n");
  client.Close(false);
}

TEST_F(ClientOpenSslTls, PeerCloseIsAnError) {
  CClientOpenSSL::SetExtraCaFile(certs_->CaFile().c_str());
  LineClient client(true);
  ASSERT_TRUE(client.Connect("localhost", localhost_->Port(), 0, "").ok());
  DWORD sent = 0;
  ASSERT_TRUE(client.Send(reinterpret_cast<const BYTE*>("CLOSE\n"), 6, sent, 0, false).ok());
  CCliRecvBuffer buffer(256, 100);
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 0, false); }), kClientPeerClosed);
  EXPECT_EQ(client.GetSocket(), -1);
  EXPECT_FALSE(client.IsTlsActive());
}

TEST_F(ClientOpenSslTls, SendingToAClosedPeerThrowsAndTheProcessLivesOn) {
  CClientOpenSSL::SetExtraCaFile(certs_->CaFile().c_str());
  LineClient client(true);
  ASSERT_TRUE(client.Connect("localhost", localhost_->Port(), 0, "").ok());
  DWORD sent = 0;
  ASSERT_TRUE(client.Send(reinterpret_cast<const BYTE*>("CLOSE\n"), 6, sent, 0, false).ok());
  // The test server drains what arrives for up to a second before it closes;
  // keep writing until the writes fail.
  const std::string block(64 * 1024, 'q');
  DWORD error = 0;
  for (int i = 0; i < 200 && error == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    error = FailureOf([&] { return client.Send(reinterpret_cast<const BYTE*>(block.data()), static_cast<DWORD>(block.size()), sent, 0, false); });
  }
  EXPECT_NE(error, 0u);  // a TLS error class; SIGPIPE did not end the process
  EXPECT_EQ(client.GetSocket(), -1);
}

TEST_F(ClientOpenSslTls, ReceiveTimesOut) {
  CClientOpenSSL::SetExtraCaFile(certs_->CaFile().c_str());
  LineClient client(true);
  ASSERT_TRUE(client.Connect("localhost", localhost_->Port(), 0, "").ok());
  CCliRecvBuffer buffer(256, 100);
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 1000, false); }), ERROR_TIMEOUT);
  EXPECT_EQ(client.GetSocket(), -1);
}

}  // namespace
