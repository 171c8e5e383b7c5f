#include "shared/client_tcpip.h"

#include <chrono>

#include "platform/win32/errors.h"
#include "platform/win32/event.h"
#include "shared/cli_recv_buffer.h"

using client_socket::WaitResult;

namespace {

// The number a failed wait answers.
DWORD WaitError(WaitResult result, DWORD error) {
  switch (result) {
    case WaitResult::TimedOut: return ERROR_TIMEOUT;
    case WaitResult::Aborted: return ERROR_OPERATION_ABORTED;
    default: return error;
  }
}

}  // namespace

CClientTcpIp::CClientTcpIp(velk::Event* abortEvent, DWORD defaultTimeoutMs)
    : lastError_(0), defaultTimeout_(defaultTimeoutMs), host_{}, port_(0), socket_(-1), abortEvent_(abortEvent) {}

CClientTcpIp::~CClientTcpIp() { CClientTcpIp::Close(false); }

velk::Status CClientTcpIp::Fail(DWORD error, bool abortive) {
  lastError_ = error;
  Close(abortive);
  return velk::Status::Error(error);
}

velk::Status CClientTcpIp::Connect(const char* host, USHORT port, DWORD timeoutMs, const char* localAddress) {
  if (timeoutMs == 0) timeoutMs = defaultTimeout_;
  Close(true);  // a second Connect starts over instead of leaking the first socket

  DWORD error = client_socket::ResolveHost(host, host_);
  if (error != 0) return Fail(error, true);
  port_ = port;
  error = client_socket::OpenSocket(localAddress, socket_);
  if (error != 0) return Fail(error, true);

  bool pending = false;
  error = client_socket::StartConnect(socket_, host_, port_, pending);
  if (error != 0) return Fail(error, true);
  if (pending) {
    const WaitResult waited = client_socket::WaitSocket(socket_, client_socket::kWaitWritable, timeoutMs, abortEvent_, error);
    if (waited != WaitResult::Ready) return Fail(WaitError(waited, error), true);
    error = client_socket::ConnectResult(socket_);
    if (error != 0) return Fail(error, true);
  }
  lastError_ = 0;
  return velk::Status::Ok();
}

void CClientTcpIp::Close(bool abortive) { client_socket::CloseSocket(socket_, abortive); }

velk::Status CClientTcpIp::Receive(CCliRecvBuffer& buffer, DWORD timeoutMs, bool abortive) {
  if (timeoutMs == 0) timeoutMs = defaultTimeout_;
  lastError_ = 0;
  if (socket_ == -1) return Fail(WSAENOTSOCK, abortive);

  BYTE block[kReadStep];
  for (;;) {
    DWORD ioError = 0;
    const long n = client_socket::ReceiveSome(socket_, block, sizeof block, ioError);
    if (n > 0) {
      if (!buffer.Append(block, static_cast<DWORD>(n))) return Fail(ERROR_NOT_ENOUGH_MEMORY, true);
      if (IsComplete(buffer.GetData(), buffer.GetLength())) return velk::Status::Ok();
      continue;
    }
    if (n == 0) {
      // The peer closed: that ends the reply only when no terminator is expected.
      if (terminatorLength_ != 0) return Fail(WSAESHUTDOWN, true);
      return velk::Status::Ok();
    }
    if (ioError != 0) return Fail(ioError, abortive);

    DWORD error = 0;
    const WaitResult waited = client_socket::WaitSocket(socket_, client_socket::kWaitReadable, timeoutMs, abortEvent_, error);
    if (waited != WaitResult::Ready) return Fail(WaitError(waited, error), true);
  }
}

velk::Status CClientTcpIp::Send(const BYTE* data, DWORD length, DWORD& sent, DWORD timeoutMs, bool abortive) {
  if (timeoutMs == 0) timeoutMs = defaultTimeout_;
  lastError_ = 0;
  if (socket_ == -1) return Fail(WSAENOTSOCK, abortive);
  if (length > 0 && data == nullptr) return Fail(WSAEFAULT, abortive);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  DWORD done = 0;
  while (done < length) {
    DWORD ioError = 0;
    const long n = client_socket::SendSome(socket_, data + done, length - done, ioError);
    if (n >= 0) {
      done += static_cast<DWORD>(n);
      continue;
    }
    if (ioError != 0) return Fail(ioError, abortive);

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    DWORD error = 0;
    const WaitResult waited =
        left <= 0 ? WaitResult::TimedOut
                  : client_socket::WaitSocket(socket_, client_socket::kWaitWritable, static_cast<DWORD>(left), abortEvent_, error);
    if (waited != WaitResult::Ready) return Fail(WaitError(waited, error), true);
  }
  sent = done;
  return velk::Status::Ok();
}

bool CClientTcpIp::IsAlive() {
  if (socket_ == -1) {
    lastError_ = WSAENOTSOCK;
    return false;
  }
  DWORD error = 0;
  if (client_socket::ConnectionIdle(socket_, error)) return true;
  if (error != 0) lastError_ = error;
  return false;
}
