// Blocking TCP client on a non-blocking IPv4 socket, with an optional abort
// event.
//
// Each wait (connect, every 1024-byte read, a send) polls the socket together
// with the abort event for the call's time-out: the abort event ends any wait
// with ERROR_OPERATION_ABORTED (995), the time-out with ERROR_TIMEOUT (1460).
// A peer that closes during Receive ends the reply when the terminator is
// empty, and is WSAESHUTDOWN (10058) otherwise. Failed socket calls fail with
// their WinSock number. Every failure closes the socket and is kept in
// `LastError` as well as returned.
//
// Ownership: the object owns its socket (closed by Close, by every failing
// operation, and by the destructor if still open). The abort event, when
// given, is owned by the creator and must outlive the object.
//
// An object serves one thread at a time; nothing in it is locked. The abort
// event may be set from any thread.
#pragma once

#include "platform/win32/types.h"
#include "shared/client_protocol.h"
#include "platform/win32/client_socket.h"

namespace velk {
class Event;
}

class CClientTcpIp : public CClientProtocol {
 public:
  // The size of one read of Receive.
  static constexpr DWORD kReadStep = 1024;

  CClientTcpIp(velk::Event* abortEvent, DWORD defaultTimeoutMs);
  ~CClientTcpIp() override;

  velk::Status Connect(const char* host, USHORT port, DWORD timeoutMs, const char* localAddress) override;
  void Close(bool abortive) override;
  velk::Status Receive(CCliRecvBuffer& buffer, DWORD timeoutMs, bool abortive) override;
  // Sends the whole buffer; the time-out bounds the whole send.
  velk::Status Send(const BYTE* data, DWORD length, DWORD& sent, DWORD timeoutMs, bool abortive) override;
  // False (LastError WSAENOTCONN) when the peer's close is pending, and when
  // unread bytes wait on the socket; false with the WinSock number in
  // LastError when the socket cannot be asked.
  bool IsAlive() override;

  DWORD LastError() const { return lastError_; }
  DWORD GetDefaultTimeout() const { return defaultTimeout_; }
  const char* GetHost() const { return host_; }
  USHORT GetPort() const { return port_; }
  int GetSocket() const { return socket_; }

 protected:
  // Stores error in LastError, closes the socket (abortive or not) and answers error.
  velk::Status Fail(DWORD error, bool abortive);

  DWORD lastError_;
  DWORD defaultTimeout_;
  char host_[client_socket::kHostFieldSize];
  USHORT port_;
  int socket_;
  velk::Event* abortEvent_;
};
