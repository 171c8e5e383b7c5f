// Socket steps of the TCP client classes (`CClientTcpIp`, `CClientOpenSSL`)
// and the other WinSock-era callers: host look-up and address texts, socket
// creation with an optional local bind, the start and completion of a
// non-blocking connect, single receives and sends, waits with poll() (no
// descriptor-number limit), the idle check, the closing linger and the
// SIGPIPE guard of the TLS library's writes.
//
// Every function answers 0 or the WinSock number of the failure, mapped
// through the one errno mapping (WsaFromErrno / WsaFromGaiError); the
// clients decide which number to throw. Stateless: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/types.h"

namespace velk {
class Event;
}

namespace client_socket {

// Room of a client's host field: a dotted IPv4 address and its zero byte.
constexpr std::size_t kHostFieldSize = 20;

// A host text holding a letter is looked up (IPv4, first address) and written
// as "%u.%u.%u.%u"; any other text is copied unchanged. A text without a
// letter that does not fit the field, or that is not an IPv4 address, is
// refused with WSAEINVAL.
DWORD ResolveHost(const char* host, char (&dotted)[kHostFieldSize]);

// True when the host text names the peer by address (it holds no letter).
bool IsAddressText(const char* host);

// A dotted IPv4 text in the forms the classic inet_addr reads, as the
// address in network byte order; false when it does not parse.
bool ParseIpv4(const char* dotted, std::uint32_t* address);

// Creates a non-blocking, close-on-exec IPv4 stream socket, bound to the
// dotted localAddress with port 0 when that is neither null nor empty. On
// failure no socket is left open and fd is -1.
DWORD OpenSocket(const char* localAddress, int& fd);

// Starts connecting fd to dotted:port. pending is true when the connect goes
// on in the background (WaitSocket for writability, then ConnectResult).
DWORD StartConnect(int fd, const char* dotted, USHORT port, bool& pending);

// The outcome of a background connect: 0 only when the socket's SO_ERROR
// says the connection is made.
DWORD ConnectResult(int fd);

enum class WaitResult { Ready, TimedOut, Aborted, Failed };

// What a wait waits for.
inline constexpr short kWaitReadable = 0x001;  // POLLIN
inline constexpr short kWaitWritable = 0x004;  // POLLOUT

// Waits until fd is ready for events (kWaitReadable / kWaitWritable; an error or hang-up
// on the socket counts as ready, so that the next call reports it), or until
// timeoutMs passes, or until abortEvent (may be null) is set. EINTR does not
// shorten the wait. error receives the WinSock number on Failed. When both
// the socket and the abort event are ready, the socket wins; an auto-reset
// abort event is taken when it ends a wait.
WaitResult WaitSocket(int fd, short events, DWORD timeoutMs, velk::Event* abortEvent, DWORD& error);

// One receive or send on a non-blocking socket (EINTR retried; a send never
// raises SIGPIPE): the byte count (from ReceiveSome, 0 when the peer has
// closed), or -1 with error 0 when the socket would block, or -1 with the
// WinSock number of the failure.
long ReceiveSome(int fd, void* data, std::size_t size, DWORD& error);
long SendSome(int fd, const void* data, std::size_t size, DWORD& error);

// True when the connection is still open and nothing waits to be read;
// false with error WSAENOTCONN (the peer closed or the socket failed), the
// WinSock number of a failed check, or 0 when data waits.
bool ConnectionIdle(int fd, DWORD& error);

// Blocks SIGPIPE for this thread for the guard's life and discards a SIGPIPE
// raised meanwhile, leaving the process's signal handling untouched: the TLS
// library writes to the socket with plain writes, which raise SIGPIPE when
// the peer has gone, and the process must not die of it.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  unsigned long previous_[16];  // the thread's signal mask before (a sigset_t)
  bool wasPending_;
};

// Closes fd unless it is -1, with linger on and 0 seconds when abortive (the
// connection is reset) or linger off (graceful close); fd becomes -1.
void CloseSocket(int& fd, bool abortive);

// Sends small writes at once (TCP_NODELAY), for line protocols whose
// commands and message pieces must not wait for the peer's delayed ACK.
DWORD SetNoDelay(int fd);

}  // namespace client_socket
