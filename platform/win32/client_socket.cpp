#include "platform/win32/client_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/win32/errors.h"
#include "platform/win32/event.h"

namespace client_socket {
namespace {

bool HasLetter(const char* text) {
  for (const char* p = text; *p != 0; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  }
  return false;
}

// Dotted text to an IPv4 address, in the forms the classic inet_addr reads.
bool ParseAddress(const char* dotted, in_addr& address) { return inet_aton(dotted, &address) != 0; }

static_assert(kWaitReadable == POLLIN && kWaitWritable == POLLOUT);
static_assert(sizeof(sigset_t) <= sizeof(unsigned long[16]));

}  // namespace

bool ParseIpv4(const char* dotted, std::uint32_t* address) {
  in_addr parsed{};
  if (dotted == nullptr || !ParseAddress(dotted, parsed)) return false;
  *address = parsed.s_addr;
  return true;
}

long ReceiveSome(int fd, void* data, std::size_t size, DWORD& error) {
  error = 0;
  for (;;) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = WsaFromErrno(errno);
    return -1;
  }
}

long SendSome(int fd, const void* data, std::size_t size, DWORD& error) {
  error = 0;
  for (;;) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = WsaFromErrno(errno);
    return -1;
  }
}

bool ConnectionIdle(int fd, DWORD& error) {
  error = 0;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = WsaFromErrno(errno);
    return false;
  }
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
    error = WSAENOTCONN;
    return false;
  }
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) return false;
  return true;
}

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  std::memcpy(previous_, &previous, sizeof previous);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  if (!wasPending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now{0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
  }
  sigset_t previous;
  std::memcpy(&previous, previous_, sizeof previous);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool IsAddressText(const char* host) { return host != nullptr && !HasLetter(host); }

DWORD ResolveHost(const char* host, char (&dotted)[kHostFieldSize]) {
  dotted[0] = 0;
  if (host == nullptr) return WSAEINVAL;
  if (!HasLetter(host)) {
    const std::size_t length = std::strlen(host);
    in_addr address{};
    if (length >= kHostFieldSize || !ParseAddress(host, address)) return WSAEINVAL;
    std::memcpy(dotted, host, length + 1);
    return 0;
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0) return WsaFromGaiError(rc);
  DWORD result = WSANO_DATA;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr.s_addr);
    std::snprintf(dotted, kHostFieldSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    result = 0;
    break;
  }
  freeaddrinfo(found);
  return result;
}

DWORD OpenSocket(const char* localAddress, int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    const DWORD error = WsaFromErrno(errno);
    fd = -1;
    return error;
  }
  if (localAddress != nullptr && localAddress[0] != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    DWORD error = 0;
    if (!ParseAddress(localAddress, local.sin_addr)) {
      error = WSAEINVAL;
    } else if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      error = WsaFromErrno(errno);
    }
    if (error != 0) {
      close(fd);
      fd = -1;
      return error;
    }
  }
  return 0;
}

DWORD StartConnect(int fd, const char* dotted, USHORT port, bool& pending) {
  pending = false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (!ParseAddress(dotted, peer.sin_addr)) return WSAEINVAL;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
  // A non-blocking connect under way (EINPROGRESS; EINTR leaves it under way too).
  if (errno == EINPROGRESS || errno == EINTR) {
    pending = true;
    return 0;
  }
  return WsaFromErrno(errno);
}

DWORD ConnectResult(int fd) {
  int soError = 0;
  socklen_t size = sizeof soError;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size) != 0) return WsaFromErrno(errno);
  if (soError != 0) return WsaFromErrno(soError);
  // SO_ERROR is also 0 while a connect is still under way; only a peer address
  // proves the connection is made.
  sockaddr_in peer{};
  socklen_t peerSize = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) return WsaFromErrno(errno);
  return 0;
}

WaitResult WaitSocket(int fd, short events, DWORD timeoutMs, velk::Event* abortEvent, DWORD& error) {
  using Clock = std::chrono::steady_clock;
  error = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  if (abortEvent != nullptr) {
    fds[1].fd = abortEvent->Fd();
    count = 2;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int waitMs = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    fds[0].revents = 0;
    fds[1].revents = 0;
    const int n = poll(fds, count, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = WsaFromErrno(errno);
      return WaitResult::Failed;
    }
    if (n == 0) {
      if (waitMs == 0) return WaitResult::TimedOut;
      continue;  // woken early by the clock's rounding: wait out the rest
    }
    if (fds[0].revents & POLLNVAL) {
      error = WSAENOTSOCK;
      return WaitResult::Failed;
    }
    if (fds[0].revents & (events | POLLERR | POLLHUP)) return WaitResult::Ready;
    if (count == 2 && fds[1].revents != 0) {
      if (fds[1].revents & POLLNVAL) {
        error = WSAEINVAL;
        return WaitResult::Failed;
      }
      // Another waiter may take an auto-reset event first: then wait on.
      if (abortEvent->ManualReset() || abortEvent->Wait(0) == WAIT_OBJECT_0) return WaitResult::Aborted;
    }
  }
}

DWORD SetNoDelay(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : WsaFromErrno(errno);
}

void CloseSocket(int& fd, bool abortive) {
  if (fd == -1) return;
  linger option{};
  option.l_onoff = abortive ? 1 : 0;
  option.l_linger = 0;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close(fd);
  fd = -1;
}

}  // namespace client_socket
