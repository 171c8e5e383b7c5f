// The common base of the blocking TCP client classes (`CClientTcpIp`,
// `CClientOpenSSL`) and of the protocol clients built on them.
//
// Every operation blocks the calling thread until it is done, fails or runs
// into its time-out. Connect, Receive and Send answer a velk::Status: success,
// or a failure whose code is the error number (a WinSock number,
// ERROR_OPERATION_ABORTED 995, ERROR_TIMEOUT 1460, WSAESHUTDOWN 10058,
// kClientPeerClosed 11999, ERROR_NOT_ENOUGH_MEMORY 8 or a TLS error class);
// nothing is thrown. A reply ends when the received bytes pass
// `IsComplete`, which protocol clients override; the base test is "ends with
// the terminator" (CR LF unless a subclass sets another).
//
// An object serves one thread at a time; nothing in it is locked.
#pragma once

#include "platform/win32/status.h"
#include "platform/win32/types.h"

class CCliRecvBuffer;

// The peer closed a `CClientOpenSSL` connection during a receive.
constexpr DWORD kClientPeerClosed = 11999;

class CClientProtocol {
 public:
  // The terminator holds at most this many bytes.
  static constexpr LONG kMaxTerminatorLength = 12;

  CClientProtocol();
  virtual ~CClientProtocol();

  CClientProtocol(const CClientProtocol&) = delete;
  CClientProtocol& operator=(const CClientProtocol&) = delete;

  // Connects to host (a dotted IPv4 address, or a name to look up) at port.
  // timeoutMs 0 means the object's default time-out; localAddress null or
  // empty binds no local address.
  virtual velk::Status Connect(const char* host, USHORT port, DWORD timeoutMs, const char* localAddress) = 0;
  // Closes the socket (abortive: the connection is reset); does nothing when
  // the object is not connected.
  virtual void Close(bool abortive) = 0;
  // Appends received bytes to buffer until IsComplete holds. timeoutMs 0 means
  // the default; abortive is how an immediate failure closes.
  virtual velk::Status Receive(CCliRecvBuffer& buffer, DWORD timeoutMs, bool abortive) = 0;
  // Sends length bytes; sent receives the count written.
  virtual velk::Status Send(const BYTE* data, DWORD length, DWORD& sent, DWORD timeoutMs, bool abortive) = 0;
  virtual bool IsAlive() = 0;
  // False when the terminator is empty or longer than the data; otherwise
  // whether the data ends with the terminator.
  virtual bool IsComplete(const BYTE* data, DWORD length);

  const BYTE* GetTerminator() const { return terminator_; }
  LONG GetTerminatorLength() const { return terminatorLength_; }

 protected:
  // Sets the terminator (0 to kMaxTerminatorLength bytes; 0 bytes: a reply
  // ends only when the peer closes). False, and nothing changed, when too long.
  bool SetTerminator(const BYTE* bytes, LONG length);

  BYTE terminator_[kMaxTerminatorLength];
  LONG terminatorLength_;
};
