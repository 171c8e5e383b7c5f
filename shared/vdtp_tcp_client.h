// CVdtpTcpClient: the client connection of the service's Vdtp servers (the
// temporary-file client and the PDF document component use it under their
// own names). A TCP client whose reply is complete when it holds exactly the
// length its header block announces, and whose every send and receive uses
// the command time-out (a command time-out of 0: the default time-out).
//
// Failures are answered as CClientTcpIp answers them. Belongs to one thread.
#pragma once

#include "platform/win32/types.h"
#include "shared/client_tcpip.h"

class CVdtpTcpClient : public CClientTcpIp {
 public:
  CVdtpTcpClient(velk::Event* abortEvent, DWORD defaultTimeoutMs, DWORD commandTimeoutMs);

  // Both ignore the time-out and closing kind asked for: every send and receive
  // uses the command time-out and closes gracefully on an immediate failure.
  velk::Status Receive(CCliRecvBuffer& buffer, DWORD timeoutMs, bool abortive) override;
  velk::Status Send(const BYTE* data, DWORD length, DWORD& sent, DWORD timeoutMs, bool abortive) override;
  // True when the bytes are exactly one whole Vdtp message.
  bool IsComplete(const BYTE* data, DWORD length) override;

 private:
  LONG expectedLength_ = 0;  // total length of the reply being received; 0 while unknown
  DWORD commandTimeoutMs_;
};
