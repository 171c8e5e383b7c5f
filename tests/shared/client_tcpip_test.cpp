// CClientTcpIp against small servers on loopback: replies, terminators, peer
// close, time-outs, refused connections, the abort event and IsAlive.
#include "shared/client_tcpip.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/win32/errors.h"
#include "platform/win32/event.h"
#include "shared/cli_recv_buffer.h"
#include "tests/shared/client_test_support.h"

namespace {

using client_test::LoopbackServer;
using client_test::ReadUntil;
using client_test::WaitForCloseOr;
using client_test::WriteAll;

using Handler = std::function<void(int, const std::atomic<bool>&)>;

using client_test::Text;
using client_test::FailureOf;

void SendText(CClientTcpIp& client, const std::string& text) {
  DWORD sent = 0;
  ASSERT_TRUE(client.Send(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), sent, 0, false).ok());
  EXPECT_EQ(sent, text.size());
}

// A client whose reply ends only when the peer closes.
class UntilCloseClient : public CClientTcpIp {
 public:
  UntilCloseClient() : CClientTcpIp(nullptr, 3000) { SetTerminator(nullptr, 0); }
};

const Handler kEchoLines = [](int fd, const std::atomic<bool>&) {
  for (;;) {
    const std::string line = ReadUntil(fd, "\r\n");
    if (line.empty() || !WriteAll(fd, line)) return;
  }
};

const Handler kSilent = [](int fd, const std::atomic<bool>& stop) { WaitForCloseOr(fd, stop); };

// Holds the connection open without reading from it.
const Handler kNotReading = [](int, const std::atomic<bool>& stop) {
  while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
};

TEST(ClientTcpIp, EchoesLinesUntilTheTerminator) {
  LoopbackServer server(kEchoLines);
  CClientTcpIp client(nullptr, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  EXPECT_STREQ(client.GetHost(), "127.0.0.1");
  EXPECT_EQ(client.GetPort(), server.Port());
  for (const std::string line : {"hello\r\n", "second line\r\n"}) {
    SendText(client, line);
    CCliRecvBuffer buffer(256, 100);
    ASSERT_TRUE(client.Receive(buffer, 0, false).ok());
    EXPECT_EQ(Text(buffer), line);
  }
  EXPECT_EQ(client.LastError(), 0u);
  client.Close(false);
  EXPECT_EQ(client.GetSocket(), -1);
  client.Close(false);  // closing a closed object does nothing
}

TEST(ClientTcpIp, AReadEndingInsideALineKeepsReceiving) {
  LoopbackServer server([](int fd, const std::atomic<bool>&) {
    WriteAll(fd, "first\r\nsec");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WriteAll(fd, "ond\r\n");
    ReadUntil(fd, "never");
  });
  CClientTcpIp client(nullptr, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, nullptr).ok());
  CCliRecvBuffer buffer(4, 100);
  ASSERT_TRUE(client.Receive(buffer, 0, false).ok());
  EXPECT_EQ(Text(buffer), "first\r\nsecond\r\n");
  client.Close(false);
}

TEST(ClientTcpIp, LongReplyGrowsTheBuffer) {
  const std::string reply = std::string(300000, 'x').append("\r\n");
  LoopbackServer server([&](int fd, const std::atomic<bool>&) {
    ReadUntil(fd, "\r\n");
    WriteAll(fd, reply);
    ReadUntil(fd, "never");
  });
  CClientTcpIp client(nullptr, 3000);
  ASSERT_TRUE(client.Connect("localhost", server.Port(), 0, "").ok());
  EXPECT_STREQ(client.GetHost(), "127.0.0.1");  // the name was looked up
  SendText(client, "GET\r\n");
  CCliRecvBuffer buffer(2048, 20);
  ASSERT_TRUE(client.Receive(buffer, 0, false).ok());
  EXPECT_EQ(Text(buffer), reply);
  client.Close(false);
}

TEST(ClientTcpIp, BindsTheLocalAddress) {
  LoopbackServer server(kEchoLines);
  CClientTcpIp client(nullptr, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "127.0.0.1").ok());
  SendText(client, "x\r\n");
  CCliRecvBuffer buffer(256, 100);
  ASSERT_TRUE(client.Receive(buffer, 0, false).ok());
  EXPECT_EQ(server.LastPeer(), "127.0.0.1");
  client.Close(false);
}

TEST(ClientTcpIp, PeerCloseWithATerminatorIsShutdown) {
  LoopbackServer server([](int fd, const std::atomic<bool>&) { WriteAll(fd, "no line end"); });
  CClientTcpIp client(nullptr, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  CCliRecvBuffer buffer(256, 100);
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 0, false); }), WSAESHUTDOWN);
  EXPECT_EQ(client.LastError(), WSAESHUTDOWN);
  EXPECT_EQ(client.GetSocket(), -1);  // the failure closed the socket
}

TEST(ClientTcpIp, PeerCloseWithoutATerminatorEndsTheReply) {
  LoopbackServer server([](int fd, const std::atomic<bool>&) { WriteAll(fd, "all of it\r\nand more"); });
  UntilCloseClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  CCliRecvBuffer buffer(256, 100);
  ASSERT_TRUE(client.Receive(buffer, 0, false).ok());
  EXPECT_EQ(Text(buffer), "all of it\r\nand more");
  client.Close(false);
}

TEST(ClientTcpIp, SendingToAClosedPeerThrowsItsWinSockError) {
  LoopbackServer server([](int, const std::atomic<bool>&) {});  // closes at once
  CClientTcpIp client(nullptr, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string block(256 * 1024, 'q');
  DWORD error = 0;
  for (int i = 0; i < 50 && error == 0; ++i) {
    DWORD sent = 0;
    error = FailureOf([&] { return client.Send(reinterpret_cast<const BYTE*>(block.data()), static_cast<DWORD>(block.size()), sent, 0, false); });
  }
  EXPECT_TRUE(error == WSAECONNRESET || error == WSAESHUTDOWN) << error;
  EXPECT_EQ(client.GetSocket(), -1);
}

TEST(ClientTcpIp, ReceiveTimesOut) {
  LoopbackServer server(kSilent);
  CClientTcpIp client(nullptr, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  CCliRecvBuffer buffer(256, 100);
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 200, false); }), ERROR_TIMEOUT);
  EXPECT_EQ(client.LastError(), ERROR_TIMEOUT);
  EXPECT_EQ(client.GetSocket(), -1);
}

TEST(ClientTcpIp, SendTimesOutWhenThePeerDoesNotRead) {
  LoopbackServer server(kNotReading);
  CClientTcpIp client(nullptr, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  const std::string big(64 * 1024 * 1024, 'z');
  DWORD sent = 0;
  EXPECT_EQ(FailureOf([&] { return client.Send(reinterpret_cast<const BYTE*>(big.data()), static_cast<DWORD>(big.size()), sent, 300, false); }),
            ERROR_TIMEOUT);
  EXPECT_EQ(client.GetSocket(), -1);
}

TEST(ClientTcpIp, RefusedConnection) {
  client_test::RefusingPort port;
  CClientTcpIp client(nullptr, 3000);
  EXPECT_EQ(FailureOf([&] { return client.Connect("127.0.0.1", port.Port(), 0, ""); }), WSAECONNREFUSED);
  EXPECT_EQ(client.LastError(), WSAECONNREFUSED);
  EXPECT_EQ(client.GetSocket(), -1);
}

TEST(ClientTcpIp, ConnectWaitEndsWithTimeOutOrAbort) {
  client_test::FullBacklogPort port;
  if (!port.Ok()) GTEST_SKIP() << "the loopback stack here completes every connect at once";
  CClientTcpIp client(nullptr, 3000);
  EXPECT_EQ(FailureOf([&] { return client.Connect("127.0.0.1", port.Port(), 200, ""); }), ERROR_TIMEOUT);
  EXPECT_EQ(client.GetSocket(), -1);

  velk::Event abort(true, false);
  CClientTcpIp abortable(&abort, 30000);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    abort.Set();
  });
  EXPECT_EQ(FailureOf([&] { return abortable.Connect("127.0.0.1", port.Port(), 0, ""); }), ERROR_OPERATION_ABORTED);
  setter.join();
  EXPECT_EQ(abortable.LastError(), ERROR_OPERATION_ABORTED);
}

TEST(ClientTcpIp, RefusesHostTextsThatAreNotAddresses) {
  CClientTcpIp client(nullptr, 3000);
  for (const char* host : {"127.000.000.000.00001", "1.2.3.4.5", "", "300.1.1.1"}) {
    EXPECT_EQ(FailureOf([&] { return client.Connect(host, 80, 0, ""); }), WSAEINVAL) << host;
    EXPECT_EQ(client.GetSocket(), -1);
  }
  EXPECT_EQ(FailureOf([&] { return client.Connect(nullptr, 80, 0, ""); }), WSAEINVAL);
}

TEST(ClientTcpIp, AbortEventEndsAReceive) {
  LoopbackServer server(kSilent);
  velk::Event abort(true, false);
  CClientTcpIp client(&abort, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    abort.Set();
  });
  CCliRecvBuffer buffer(256, 100);
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 30000, false); }), ERROR_OPERATION_ABORTED);
  setter.join();
  EXPECT_EQ(client.LastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(client.GetSocket(), -1);
}

TEST(ClientTcpIp, AbortEventEndsEveryWaitWhileSet) {
  LoopbackServer server(kNotReading);
  velk::Event abort(true, false);
  CClientTcpIp client(&abort, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  abort.Set();
  const std::string big(64 * 1024 * 1024, 'z');
  DWORD sent = 0;
  EXPECT_EQ(FailureOf([&] { return client.Send(reinterpret_cast<const BYTE*>(big.data()), static_cast<DWORD>(big.size()), sent, 30000, false); }),
            ERROR_OPERATION_ABORTED);
  EXPECT_EQ(client.GetSocket(), -1);

  abort.Reset();
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  abort.Set();
  CCliRecvBuffer buffer(256, 100);
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 30000, false); }), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 30000, false); }), WSAENOTSOCK);
  EXPECT_TRUE(abort.IsSet());  // a manual-reset event stays set
}

TEST(ClientTcpIp, AnAutoResetAbortEventIsTaken) {
  LoopbackServer server(kSilent);
  velk::Event abort(false, false);
  CClientTcpIp client(&abort, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  abort.Set();
  CCliRecvBuffer buffer(256, 100);
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 30000, false); }), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(abort.IsSet());
}

TEST(ClientTcpIp, OperationsOnAClosedObjectThrow) {
  CClientTcpIp client(nullptr, 3000);
  CCliRecvBuffer buffer(256, 100);
  EXPECT_EQ(FailureOf([&] { return client.Receive(buffer, 0, false); }), WSAENOTSOCK);
  DWORD sent = 0;
  EXPECT_EQ(FailureOf([&] { return client.Send(reinterpret_cast<const BYTE*>("x"), 1, sent, 0, false); }), WSAENOTSOCK);
}

TEST(ClientTcpIp, IsAliveSeesThePeersCloseAndWaitingBytes) {
  LoopbackServer server([&](int fd, const std::atomic<bool>& stop) {
    ReadUntil(fd, "\r\n");      // "send\r\n": answer without a reply being read
    WriteAll(fd, "unread\r\n");
    ReadUntil(fd, "\r\n");      // "close\r\n": close
    (void)stop;
  });
  CClientTcpIp client(nullptr, 3000);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 0, "").ok());
  EXPECT_TRUE(client.IsAlive());

  SendText(client, "send\r\n");
  // Wait until the reply sits in the socket.
  for (int i = 0; i < 200 && client.IsAlive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(client.IsAlive());
  CCliRecvBuffer buffer(256, 100);
  ASSERT_TRUE(client.Receive(buffer, 0, false).ok());
  EXPECT_TRUE(client.IsAlive());

  SendText(client, "close\r\n");
  for (int i = 0; i < 200 && client.IsAlive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(client.IsAlive());
  EXPECT_EQ(client.LastError(), WSAENOTCONN);
  client.Close(false);
  EXPECT_FALSE(client.IsAlive());
}

}  // namespace
