// The blocking SMTP client: delivers one composed message (Send) and asks a
// mail domain's exchanger whether it takes an address (VerifyAddress), over
// the TCP client classes (plain, or STARTTLS with a verifying handshake).
//
// Failures travel inside the client as a thrown SmtpSender::TSmtpError and
// leave it as the filled result record: kind 1 name resolution (code: the
// DNS status), 2 TCP/IP or TLS (code: the client's error number), 3 an
// unexpected reply (code: the reply code; text: the step name, ": " and the
// reply). Every network wait is bounded by the session's time-out. AUTH
// without TLS that the caller did not allow is kind 3 with the code 538
// (RFC 4954 "encryption required"), sent nothing.
//
// Safety: addresses holding CR, LF or NUL (or too long for one command
// line) are refused before anything is sent, so no text can add a command;
// lines of the message that start with "." are doubled; the password goes
// only over TLS unless the caller allows plain authentication; STARTTLS
// verifies the server's certificate against the name the caller gave (extra
// CAs: the setting MailTlsCaFile, else VELK_TLS_CA_FILE).
//
// A session serves one call at a time on the calling thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auxiliary/mail/dns_resolver.h"
#include "platform/win32/types.h"
#include "shared/client_openssl.h"
#include "shared/client_tcpip.h"

namespace SmtpSender {

constexpr LONG kSmtpErrorNone = 0;
constexpr LONG kSmtpErrorDns = 1;
constexpr LONG kSmtpErrorTcp = 2;
constexpr LONG kSmtpErrorReply = 3;
constexpr LONG kSmtpEncryptionRequired = 538;

struct TSmtpError {
  LONG kind = kSmtpErrorNone;
  LONG code = 0;
  char text[1024] = {};

  TSmtpError() = default;
  TSmtpError(LONG kind, LONG code, std::string_view text);
  void Set(LONG kind, LONG code, std::string_view text);
};

// Whether received bytes are one complete reply: they end with CR LF and
// the last line starts with three digits and a blank.
bool IsSmtpReplyComplete(const BYTE* data, DWORD length);
// The value of the reply's first three characters when they are digits, else 0.
LONG SmtpReplyCode(std::string_view reply);

// The text after the first "@" (lower-cased) and before it; both empty
// without an "@".
void SplitAddress(std::string_view address, std::string* domain, std::string* local = nullptr);

// Overwrites a copy of a secret (a password) before its memory goes back.
void WipeText(std::string& secret);

class CSmtpTcpIp : public CClientTcpIp {
 public:
  explicit CSmtpTcpIp(DWORD timeoutMs);
  // Connects with small writes sent at once (commands, the message's pieces).
  velk::Status Connect(const char* host, USHORT port, DWORD timeoutMs, const char* localAddress) override;
  bool IsComplete(const BYTE* data, DWORD length) override { return IsSmtpReplyComplete(data, length); }
};

class CSmtpTlsTcpIp : public CClientOpenSSL {
 public:
  explicit CSmtpTlsTcpIp(DWORD timeoutMs);
  velk::Status Connect(const char* host, USHORT port, DWORD timeoutMs, const char* localAddress) override;
  bool IsComplete(const BYTE* data, DWORD length) override { return IsSmtpReplyComplete(data, length); }
  // The name the server's certificate must show, when the connection was
  // made to an address that a look-up of that name gave.
  void SetPeerName(const std::string& name) { peerName_ = name; }
};

class CSmtpSession {
 public:
  // The message passes through a chunk of this size.
  static constexpr std::size_t kChunkSize = 16384;
  // The longest address a MAIL FROM or RCPT TO line takes (the line then
  // stays within 256 bytes).
  static constexpr std::size_t kMaxAddressLength = 240;
  static constexpr std::size_t kMaxHostLength = 126;

  CSmtpSession();
  ~CSmtpSession();

  void SetTimeout(LONG seconds) { timeoutSec_ = seconds; }
  // Lets AUTH LOGIN send the password to a server without TLS.
  void SetAllowPlainAuth(bool allow) { allowPlainAuth_ = allow; }
  CDnsResolver& Resolver() { return resolver_; }
  // The port VerifyAddress connects to (25; tests point it elsewhere).
  void SetVerifyPort(USHORT port) { verifyPort_ = port; }

  void Send(const std::string& server, USHORT port, bool useTls, const std::string& user, const std::string& password,
            const std::string& sender, const std::vector<std::string>& recipients, std::string_view message,
            TSmtpError& result);
  void VerifyAddress(const std::string& sender, const std::string& address, TSmtpError& result);

  // Send in three steps, for callers that pass several messages over one
  // connection: Open (connect, greeting, EHLO or HELO, STARTTLS, AUTH),
  // Transfer (MAIL, RCPT, DATA of one message; any number of times), Quit.
  // A failing step fills result, closes the connection and answers false.
  bool Open(const std::string& server, USHORT port, bool useTls, const std::string& user, const std::string& password,
            const std::string& sender, TSmtpError& result);
  bool Transfer(const std::string& sender, const std::vector<std::string>& recipients, std::string_view message,
                TSmtpError& result);
  void Quit();

  bool Connect(bool useMx, const std::string& host, USHORT port, TSmtpError& result, std::string* connected,
               bool* esmtp);

 private:
  // One reply into *reply.
  velk::Status Receive(std::string* reply);
  velk::Status SendBytes(const char* data, std::size_t size);
  // Sends command (nothing when empty), reads the reply and compares its
  // code; throws TSmtpError. The reply is returned.
  std::string Step(const char* name, std::string_view command, LONG expected);
  velk::Status SendMessage(std::string_view message);
  void CheckAddress(const char* step, const std::string& address);
  void CloseConnection(bool graceful);

  std::unique_ptr<CClientProtocol> connection_;
  CSmtpTlsTcpIp* tls_ = nullptr;  // the connection, when it is a TLS one
  LONG timeoutSec_ = 10;
  bool allowPlainAuth_ = false;
  USHORT verifyPort_ = 25;
  CDnsResolver resolver_;
};

}  // namespace SmtpSender
