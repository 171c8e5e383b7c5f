// Blocking TCP client with an optional TLS layer (OpenSSL 3), and the
// process-wide start-up of the network libraries.
//
// `CClientOpenSSL` works on a non-blocking IPv4 socket and waits with poll().
// Its time-outs are applied in whole seconds to each wait (a time-out below
// 1000 ms polls without waiting). After `StartTls` has succeeded, reads and
// writes go through the TLS connection. A peer that closes during Receive is
// always an error: kClientPeerClosed (11999). TLS failures are answered (and
// kept in `LastError`) as the TLS library's error class (SSL_get_error);
// ERROR_NOT_ENOUGH_MEMORY (8) when no TLS context or connection can be made.
//
// The handshake is the verifying one: the peer's chain must lead to a
// trusted CA and name the host given to Connect (its DNS name, or its IPv4
// address when Connect was given an address), the host name is sent as SNI,
// and StartTls reports success only once the handshake has finished. Trusted
// CAs are the system's store plus, for servers with a private CA, the PEM
// file named by `SetExtraCaFile` or, when that is not set, by the environment
// variable VELK_TLS_CA_FILE. A named file that cannot be loaded fails the
// handshake (SSL_ERROR_SSL).
//
// Ownership: the object owns its socket and its TLS context and connection
// (freed by Close, by every failing operation and by the destructor).
// An object serves one thread at a time; nothing in it is locked.
// InitNetworkLibraries and the CA-file setting are safe from any thread.
#pragma once

#include <string>

#include "platform/win32/types.h"
#include "shared/client_protocol.h"
#include "platform/win32/client_socket.h"

struct ssl_ctx_st;
struct ssl_st;

// The environment variable that names an extra CA file (PEM) for TLS peers.
constexpr char kTlsCaFileVariable[] = "VELK_TLS_CA_FILE";

// Once per process: the network start-up (the TLS library and its error
// texts). Cheap after the first success; a failure leaves the next call to
// try again. The component library calls it when it is loaded.
bool InitNetworkLibraries();
// Marks the start-up undone; called when the component library is unloaded.
void CleanupNetworkLibraries();

class CClientOpenSSL : public CClientProtocol {
 public:
  // The size of one read of Receive.
  static constexpr DWORD kReadStep = 16384;

  // tlsOnConnect: Connect runs StartTls once connected. reserved is stored
  // and not read.
  CClientOpenSSL(bool tlsOnConnect, LONG reserved, DWORD defaultTimeoutMs);
  ~CClientOpenSSL() override;

  velk::Status Connect(const char* host, USHORT port, DWORD timeoutMs, const char* localAddress) override;
  // Also ends the TLS layer (no close notification is sent).
  void Close(bool abortive) override;
  velk::Status Receive(CCliRecvBuffer& buffer, DWORD timeoutMs, bool abortive) override;
  velk::Status Send(const BYTE* data, DWORD length, DWORD& sent, DWORD timeoutMs, bool abortive) override;
  // Always true.
  bool IsAlive() override;

  // The TLS handshake on the connected socket: false, with the failure kept
  // in LastError, when it does not finish.
  bool StartTls();

  // Sets (or, with null or empty, clears) the process-wide extra CA file;
  // while set it is used instead of VELK_TLS_CA_FILE.
  static void SetExtraCaFile(const char* path);
  // The extra CA file in force: the setter's, else the environment's, else empty.
  static std::string GetExtraCaFile();

  DWORD LastError() const { return lastError_; }
  DWORD GetDefaultTimeout() const { return defaultTimeout_; }
  const char* GetHost() const { return host_; }
  USHORT GetPort() const { return port_; }
  int GetSocket() const { return socket_; }
  bool IsTlsActive() const { return tlsActive_; }

 protected:
  // Stores error in LastError, closes the socket (abortive) and answers error.
  velk::Status Fail(DWORD error);
  // Milliseconds of one wait for a time-out: whole seconds only.
  static DWORD WholeSeconds(DWORD timeoutMs) { return timeoutMs / 1000 * 1000; }
  void FreeTls();

  DWORD lastError_;
  DWORD defaultTimeout_;
  char host_[client_socket::kHostFieldSize];
  USHORT port_;
  int socket_;
  bool tlsOnConnect_;
  bool tlsActive_;
  LONG reserved_;
  ssl_ctx_st* tlsContext_;
  ssl_st* tlsConnection_;
  // The host text given to Connect: the name the peer's certificate must show.
  std::string peerName_;
};
