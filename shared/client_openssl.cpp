#include "shared/client_openssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/win32/errors.h"
#include "shared/cli_recv_buffer.h"

using client_socket::WaitResult;

namespace {

std::atomic<bool> g_networkReady{false};
std::mutex g_networkLock;

std::mutex g_caFileLock;
std::string g_caFile;  // guarded by g_caFileLock

using client_socket::SigpipeGuard;

// Waits as the TLS layer asks (readable for want-read, writable otherwise):
// 0 when ready, else the number to fail with.
DWORD WaitForTls(int fd, int tlsError, DWORD waitMs) {
  DWORD error = 0;
  const short events = tlsError == SSL_ERROR_WANT_READ ? client_socket::kWaitReadable : client_socket::kWaitWritable;
  switch (client_socket::WaitSocket(fd, events, waitMs, nullptr, error)) {
    case WaitResult::Ready: return 0;
    case WaitResult::Failed: return error;
    default: return ERROR_TIMEOUT;
  }
}

}  // namespace

bool InitNetworkLibraries() {
  if (g_networkReady.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(g_networkLock);
  if (g_networkReady.load(std::memory_order_relaxed)) return true;
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) return false;
  g_networkReady.store(true, std::memory_order_release);
  return true;
}

void CleanupNetworkLibraries() {
  // The TLS library frees its own state when the process ends; only the flag
  // goes back, so that a library loaded again starts up again.
  std::lock_guard<std::mutex> lock(g_networkLock);
  g_networkReady.store(false, std::memory_order_release);
}

void CClientOpenSSL::SetExtraCaFile(const char* path) {
  std::lock_guard<std::mutex> lock(g_caFileLock);
  g_caFile = path == nullptr ? std::string() : std::string(path);
}

std::string CClientOpenSSL::GetExtraCaFile() {
  {
    std::lock_guard<std::mutex> lock(g_caFileLock);
    if (!g_caFile.empty()) return g_caFile;
  }
  const char* fromEnvironment = std::getenv(kTlsCaFileVariable);
  return fromEnvironment == nullptr ? std::string() : std::string(fromEnvironment);
}

CClientOpenSSL::CClientOpenSSL(bool tlsOnConnect, LONG reserved, DWORD defaultTimeoutMs)
    : lastError_(0),
      defaultTimeout_(defaultTimeoutMs),
      host_{},
      port_(0),
      socket_(-1),
      tlsOnConnect_(tlsOnConnect),
      tlsActive_(false),
      reserved_(reserved),
      tlsContext_(nullptr),
      tlsConnection_(nullptr) {
  InitNetworkLibraries();
}

CClientOpenSSL::~CClientOpenSSL() { CClientOpenSSL::Close(false); }

velk::Status CClientOpenSSL::Fail(DWORD error) {
  lastError_ = error;
  Close(true);
  return velk::Status::Error(error);
}

void CClientOpenSSL::FreeTls() {
  tlsActive_ = false;
  if (tlsConnection_ != nullptr) {
    SSL_free(tlsConnection_);
    tlsConnection_ = nullptr;
  }
  if (tlsContext_ != nullptr) {
    SSL_CTX_free(tlsContext_);
    tlsContext_ = nullptr;
  }
}

velk::Status CClientOpenSSL::Connect(const char* host, USHORT port, DWORD timeoutMs, const char* localAddress) {
  if (timeoutMs == 0) timeoutMs = defaultTimeout_;
  Close(true);  // a second Connect starts over instead of leaking the first socket

  peerName_ = host == nullptr ? std::string() : std::string(host);
  DWORD error = client_socket::ResolveHost(host, host_);
  if (error != 0) return Fail(error);
  port_ = port;
  error = client_socket::OpenSocket(localAddress, socket_);
  if (error != 0) return Fail(error);

  bool pending = false;
  error = client_socket::StartConnect(socket_, host_, port_, pending);
  if (error != 0) return Fail(error);
  if (pending) {
    const WaitResult waited = client_socket::WaitSocket(socket_, client_socket::kWaitWritable, WholeSeconds(timeoutMs), nullptr, error);
    if (waited != WaitResult::Ready) return Fail(ERROR_TIMEOUT);
    // Writable is not connected: a refused or unreachable peer makes the
    // socket writable too, and SO_ERROR tells which it was.
    error = client_socket::ConnectResult(socket_);
    if (error != 0) return Fail(error);
  }
  if (tlsOnConnect_ && !StartTls()) return Fail(lastError_);
  lastError_ = 0;
  return velk::Status::Ok();
}

void CClientOpenSSL::Close(bool abortive) {
  if (socket_ == -1) return;
  client_socket::CloseSocket(socket_, abortive);
  FreeTls();
}

bool CClientOpenSSL::StartTls() {
  lastError_ = 0;
  FreeTls();
  if (socket_ == -1) {
    lastError_ = WSAENOTSOCK;
    return false;
  }

  // The context is configured before the connection is made from it: a
  // connection copies the verification mode and options when it is made.
  DWORD error = 0;
  tlsContext_ = SSL_CTX_new(TLS_client_method());
  if (tlsContext_ == nullptr) error = ERROR_NOT_ENOUGH_MEMORY;
  if (error == 0) {
    SSL_CTX_set_verify(tlsContext_, SSL_VERIFY_PEER, nullptr);
    // A peer that drops the connection without a close notification reads as
    // a close (kClientPeerClosed), which fails the receive either way.
    SSL_CTX_set_options(tlsContext_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_default_verify_paths(tlsContext_);
    const std::string caFile = GetExtraCaFile();
    if (!caFile.empty() && SSL_CTX_load_verify_locations(tlsContext_, caFile.c_str(), nullptr) != 1) {
      error = SSL_ERROR_SSL;
    }
  }
  if (error == 0) {
    tlsConnection_ = SSL_new(tlsContext_);
    if (tlsConnection_ == nullptr) error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (error == 0) {
    // The certificate must name the host the caller asked for; a name is also
    // sent as SNI (an address never is).
    if (client_socket::IsAddressText(peerName_.c_str())) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tlsConnection_), host_) != 1) error = SSL_ERROR_SSL;
    } else if (SSL_set1_host(tlsConnection_, peerName_.c_str()) != 1 ||
               SSL_set_tlsext_host_name(tlsConnection_, peerName_.c_str()) != 1) {
      error = SSL_ERROR_SSL;
    }
  }
  if (error == 0 && SSL_set_fd(tlsConnection_, socket_) != 1) error = ERROR_NOT_ENOUGH_MEMORY;

  // Drive the handshake to its end, each wait bounded by the default time-out.
  while (error == 0) {
    ERR_clear_error();
    int result;
    {
      SigpipeGuard guard;
      result = SSL_connect(tlsConnection_);
    }
    if (result == 1) break;
    const int tlsError = SSL_get_error(tlsConnection_, result);
    if (result < 0 && (tlsError == SSL_ERROR_WANT_READ || tlsError == SSL_ERROR_WANT_WRITE)) {
      error = WaitForTls(socket_, tlsError, WholeSeconds(defaultTimeout_));
    } else {
      error = static_cast<DWORD>(tlsError);
      if (error == 0) error = SSL_ERROR_SSL;  // a handshake that neither finished nor failed clearly
    }
  }

  if (error != 0) {
    FreeTls();
    lastError_ = error;
    return false;
  }
  tlsActive_ = true;
  return true;
}

velk::Status CClientOpenSSL::Receive(CCliRecvBuffer& buffer, DWORD timeoutMs, bool /*abortive*/) {
  if (timeoutMs == 0) timeoutMs = defaultTimeout_;
  lastError_ = 0;
  if (socket_ == -1) return Fail(WSAENOTSOCK);
  const DWORD waitMs = WholeSeconds(timeoutMs);

  BYTE block[kReadStep];
  for (;;) {
    int count = 0;
    if (tlsActive_) {
      ERR_clear_error();
      {
        SigpipeGuard guard;
        count = SSL_read(tlsConnection_, block, sizeof block);
      }
      if (count == 0) return Fail(kClientPeerClosed);
      if (count < 0) {
        const int tlsError = SSL_get_error(tlsConnection_, count);
        if (tlsError == SSL_ERROR_ZERO_RETURN) return Fail(kClientPeerClosed);
        if (tlsError != SSL_ERROR_WANT_READ && tlsError != SSL_ERROR_WANT_WRITE) return Fail(static_cast<DWORD>(tlsError));
        const DWORD error = WaitForTls(socket_, tlsError, waitMs);
        if (error != 0) return Fail(error);
        continue;
      }
    } else {
      DWORD error = 0;
      switch (client_socket::WaitSocket(socket_, client_socket::kWaitReadable, waitMs, nullptr, error)) {
        case WaitResult::Ready: break;
        case WaitResult::Failed: return Fail(error);
        default: return Fail(ERROR_TIMEOUT);
      }
      DWORD ioError = 0;
      const long n = client_socket::ReceiveSome(socket_, block, sizeof block, ioError);
      if (n == 0) return Fail(kClientPeerClosed);
      if (n < 0) {
        if (ioError == 0) continue;
        return Fail(ioError);
      }
      count = static_cast<int>(n);
    }
    if (!buffer.Append(block, static_cast<DWORD>(count))) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (IsComplete(buffer.GetData(), buffer.GetLength())) return velk::Status::Ok();
  }
}

velk::Status CClientOpenSSL::Send(const BYTE* data, DWORD length, DWORD& sent, DWORD timeoutMs, bool /*abortive*/) {
  if (timeoutMs == 0) timeoutMs = defaultTimeout_;
  lastError_ = 0;
  sent = 0;
  if (socket_ == -1) return Fail(WSAENOTSOCK);
  if (length > 0 && data == nullptr) return Fail(WSAEFAULT);
  const DWORD waitMs = WholeSeconds(timeoutMs);

  while (sent < length) {
    // One TLS write takes at most INT_MAX bytes.
    const DWORD rest = length - sent;
    const int step = rest > 0x40000000u ? 0x40000000 : static_cast<int>(rest);
    if (tlsActive_) {
      ERR_clear_error();
      int written;
      {
        SigpipeGuard guard;
        written = SSL_write(tlsConnection_, data + sent, step);
      }
      if (written > 0) {
        sent += static_cast<DWORD>(written);
        continue;
      }
      const int tlsError = SSL_get_error(tlsConnection_, written);
      if (written < 0 && (tlsError == SSL_ERROR_WANT_READ || tlsError == SSL_ERROR_WANT_WRITE)) {
        const DWORD error = WaitForTls(socket_, tlsError, waitMs);
        if (error != 0) return Fail(error);
        continue;
      }
      return Fail(tlsError != 0 ? static_cast<DWORD>(tlsError) : static_cast<DWORD>(SSL_ERROR_SSL));
    } else {
      DWORD ioError = 0;
      const long n = client_socket::SendSome(socket_, data + sent, static_cast<std::size_t>(step), ioError);
      if (n >= 0) {
        sent += static_cast<DWORD>(n);
        continue;
      }
      if (ioError != 0) return Fail(ioError);
      const DWORD error = WaitForTls(socket_, SSL_ERROR_WANT_WRITE, waitMs);
      if (error != 0) return Fail(error);
    }
  }
  return velk::Status::Ok();
}

bool CClientOpenSSL::IsAlive() { return true; }
