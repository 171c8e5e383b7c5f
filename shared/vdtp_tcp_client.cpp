#include "shared/vdtp_tcp_client.h"

#include "shared/vdtp.h"

CVdtpTcpClient::CVdtpTcpClient(velk::Event* abortEvent, DWORD defaultTimeoutMs, DWORD commandTimeoutMs)
    : CClientTcpIp(abortEvent, defaultTimeoutMs), commandTimeoutMs_(commandTimeoutMs) {}

velk::Status CVdtpTcpClient::Receive(CCliRecvBuffer& buffer, DWORD, bool) {
  velk::Status done = CClientTcpIp::Receive(buffer, commandTimeoutMs_, false);
  expectedLength_ = 0;
  return done;
}

velk::Status CVdtpTcpClient::Send(const BYTE* data, DWORD length, DWORD& sent, DWORD, bool) {
  return CClientTcpIp::Send(data, length, sent, commandTimeoutMs_, false);
}

bool CVdtpTcpClient::IsComplete(const BYTE* data, DWORD length) {
  if (expectedLength_ == 0) expectedLength_ = Vdtp::CVdtp::GetMessageLength(data, static_cast<LONG>(length));
  return expectedLength_ > 0 && static_cast<DWORD>(expectedLength_) == length;
}
