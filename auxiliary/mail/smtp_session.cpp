#include "auxiliary/mail/smtp_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "library/credential/string_encryptor.h"
#include "platform/win32/ascii_text.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"
#include "shared/cli_recv_buffer.h"
#include "platform/win32/client_socket.h"

namespace SmtpSender {

namespace {

bool IsDigit(BYTE c) { return c >= '0' && c <= '9'; }

bool HasLetter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string StepError(const char* step, DWORD error) {
  char text[64];
  std::snprintf(text, sizeof text, "%s: TCP/IP Error(%d)", step, static_cast<int>(error));
  return text;
}

// The record of an unexpected reply: the step name, ": " and the reply, cut
// to the record's room, without the reply's final CR LF.
TSmtpError ReplyError(const char* step, const std::string& reply, LONG code) {
  std::string text = std::string(step) + ": " + reply;
  if (text.size() > 1023) text.resize(1023);
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  return TSmtpError(kSmtpErrorReply, code, text);
}

std::string Base64(std::string_view text) {
  return credential_base64::Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

void WipeText(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

TSmtpError::TSmtpError(LONG kind, LONG code, std::string_view text) { Set(kind, code, text); }

void TSmtpError::Set(LONG newKind, LONG newCode, std::string_view newText) {
  kind = newKind;
  code = newCode;
  const std::size_t n = std::min(newText.size(), sizeof text - 1);
  std::memcpy(text, newText.data(), n);
  text[n] = '\0';
}

bool IsSmtpReplyComplete(const BYTE* data, DWORD length) {
  if (data == nullptr || length < 2 || data[length - 2] != '\r' || data[length - 1] != '\n') return false;
  // The last line starts after the last LF that is followed by three digits.
  for (DWORD i = length >= 3 ? length - 3 : 0; i-- > 0;) {
    if (data[i] == '\n' && i + 3 < length && IsDigit(data[i + 1]) && IsDigit(data[i + 2]) && IsDigit(data[i + 3]))
      return i + 4 < length && data[i + 4] == ' ';
  }
  return length >= 4 && data[3] == ' ';
}

LONG SmtpReplyCode(std::string_view reply) {
  if (reply.size() < 3 || !IsDigit(reply[0]) || !IsDigit(reply[1]) || !IsDigit(reply[2])) return 0;
  return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

void SplitAddress(std::string_view address, std::string* domain, std::string* local) {
  domain->clear();
  if (local != nullptr) local->clear();
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return;
  *domain = velk::AsciiLower(address.substr(at + 1));
  if (local != nullptr) *local = std::string(address.substr(0, at));
}

CSmtpTcpIp::CSmtpTcpIp(DWORD timeoutMs) : CClientTcpIp(nullptr, timeoutMs) {
  SetTerminator(reinterpret_cast<const BYTE*>("\r\n"), 2);
}

CSmtpTlsTcpIp::CSmtpTlsTcpIp(DWORD timeoutMs) : CClientOpenSSL(false, 0, timeoutMs) {
  SetTerminator(reinterpret_cast<const BYTE*>("\r\n"), 2);
}

velk::Status CSmtpTcpIp::Connect(const char* host, USHORT port, DWORD timeoutMs, const char* localAddress) {
  velk::Status status = CClientTcpIp::Connect(host, port, timeoutMs, localAddress);
  if (status.ok()) client_socket::SetNoDelay(GetSocket());
  return status;
}

velk::Status CSmtpTlsTcpIp::Connect(const char* host, USHORT port, DWORD timeoutMs, const char* localAddress) {
  velk::Status status = CClientOpenSSL::Connect(host, port, timeoutMs, localAddress);
  if (status.ok()) client_socket::SetNoDelay(GetSocket());
  return status;
}

CSmtpSession::CSmtpSession() = default;
CSmtpSession::~CSmtpSession() { CloseConnection(false); }

void CSmtpSession::CloseConnection(bool graceful) {
  if (connection_) connection_->Close(!graceful);
  connection_.reset();
  tls_ = nullptr;
}

velk::Status CSmtpSession::Receive(std::string* reply) {
  CCliRecvBuffer buffer(256, 100);
  velk::Status status = connection_->Receive(buffer, 0, false);
  if (status.ok()) reply->assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
  return status;
}

velk::Status CSmtpSession::SendBytes(const char* data, std::size_t size) {
  DWORD sent = 0;
  return connection_->Send(reinterpret_cast<const BYTE*>(data), static_cast<DWORD>(size), sent, 0, false);
}

std::string CSmtpSession::Step(const char* name, std::string_view command, LONG expected) {
  std::string reply;
  velk::Status status = command.empty() ? velk::Status::Ok() : SendBytes(command.data(), command.size());
  if (status.ok()) status = Receive(&reply);
  if (!status.ok()) throw TSmtpError(kSmtpErrorTcp, static_cast<LONG>(status.code()), StepError(name, status.code()));
  const LONG code = SmtpReplyCode(reply);
  if (code != expected) throw ReplyError(name, reply, code);
  return reply;
}

void CSmtpSession::CheckAddress(const char* step, const std::string& address) {
  if (address.size() > kMaxAddressLength || address.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw TSmtpError(kSmtpErrorTcp, static_cast<LONG>(ERROR_INVALID_PARAMETER),
                     std::string(step) + ": invalid address");
}

bool CSmtpSession::Connect(bool useMx, const std::string& host, USHORT port, TSmtpError& result,
                           std::string* connected, bool* esmtp) {
  if (esmtp != nullptr) *esmtp = false;
  if (!connection_) {
    connection_ = std::make_unique<CSmtpTcpIp>(static_cast<DWORD>(timeoutSec_) * 1000);
    tls_ = nullptr;
  }
  std::string greeting;
  bool greeted = false;
  try {
    if (HasLetter(host)) {
      std::vector<CDnsAddressEntry> entries;
      DNS_STATUS status = static_cast<DNS_STATUS>(ERROR_INVALID_NAME);
      if (host.size() <= kMaxHostLength && host.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
        const std::u16string name = velk::MultiByteToWide(CP_THREAD_ACP, host + ".");
        status = useMx ? resolver_.QueryMx(name, &entries, 4) : resolver_.QueryA(name, &entries);
      }
      if (status != 0 || entries.empty()) {
        char text[256];
        std::snprintf(text, sizeof text, "DNS lookup failure for %.200s.", host.c_str());
        throw TSmtpError(kSmtpErrorDns, status, text);
      }
      DWORD lastError = 0;
      std::string tried;
      for (const CDnsAddressEntry& entry : entries) {
        if (connected != nullptr) *connected = entry.text;
        if (!tried.empty()) tried += ",";
        tried += entry.text;
        velk::Status status = connection_->Connect(entry.text, port, 0, nullptr);
        if (status.ok()) {
          if (tls_ != nullptr) tls_->SetPeerName(host);
          status = Receive(&greeting);
        }
        if (status.ok()) {
          greeted = true;
          break;
        }
        lastError = status.code();
      }
      if (!greeted) {
        char text[512];
        std::snprintf(text, sizeof text, "Connect failure to %.200s(%.250s).", host.c_str(), tried.c_str());
        throw TSmtpError(kSmtpErrorTcp, static_cast<LONG>(lastError), text);
      }
    } else {
      if (connected != nullptr) *connected = host;
      velk::Status status = connection_->Connect(host.c_str(), port, 0, nullptr);
      if (status.ok()) status = Receive(&greeting);
      if (!status.ok()) {
        char text[256];
        std::snprintf(text, sizeof text, "Connect failure to %.200s.", host.c_str());
        throw TSmtpError(kSmtpErrorTcp, static_cast<LONG>(status.code()), text);
      }
    }
    const LONG code = SmtpReplyCode(greeting);
    if (code != 220) throw ReplyError("GREETING", greeting, code);
  } catch (const TSmtpError& error) {
    result = error;
    CloseConnection(false);
    return false;
  }
  if (esmtp != nullptr) *esmtp = velk::AsciiLower(greeting).find("esmtp") != std::string::npos;
  return true;
}

velk::Status CSmtpSession::SendMessage(std::string_view message) {
  if (const std::size_t nul = message.find('\0'); nul != std::string_view::npos) message = message.substr(0, nul);
  // The text goes out in pieces of kChunkSize: straight from the message
  // where a whole piece lies between two doubled dots, else gathered in
  // chunk (the doubled dots, the ends of the runs, the final dot line).
  std::string chunk;
  chunk.reserve(kChunkSize + 5);
  auto put = [&](std::string_view run) -> velk::Status {
    while (!run.empty()) {
      if (chunk.empty() && run.size() >= kChunkSize) {
        if (velk::Status status = SendBytes(run.data(), kChunkSize); !status.ok()) return status;
        run.remove_prefix(kChunkSize);
        continue;
      }
      const std::size_t take = std::min(run.size(), kChunkSize - chunk.size());
      chunk.append(run.data(), take);
      run.remove_prefix(take);
      if (chunk.size() >= kChunkSize) {
        if (velk::Status status = SendBytes(chunk.data(), chunk.size()); !status.ok()) return status;
        chunk.clear();
      }
    }
    return velk::Status::Ok();
  };
  // Each line that starts with "." gets one more in front.
  std::size_t from = 0, search = 0;
  for (;;) {
    std::size_t dot = 0;
    if (search > 0 || message.empty() || message[0] != '.') {
      const std::size_t lf = message.find("\n.", search);
      if (lf == std::string_view::npos) break;
      dot = lf + 1;
    }
    if (velk::Status status = put(message.substr(from, dot - from)); !status.ok()) return status;
    if (velk::Status status = put("."); !status.ok()) return status;
    from = dot;
    search = dot + 1;
  }
  if (velk::Status status = put(message.substr(from)); !status.ok()) return status;
  chunk.append("\r\n.\r\n");
  return SendBytes(chunk.data(), chunk.size());
}

void CSmtpSession::Send(const std::string& server, USHORT port, bool useTls, const std::string& user,
                        const std::string& password, const std::string& sender,
                        const std::vector<std::string>& recipients, std::string_view message, TSmtpError& result) {
  result = TSmtpError();
  // Nothing goes out for a message whose addresses could add commands.
  try {
    for (const std::string& recipient : recipients) CheckAddress("RCPT", recipient);
  } catch (const TSmtpError& error) {
    result = error;
    return;
  }
  if (!Open(server, port, useTls, user, password, sender, result)) return;
  if (!Transfer(sender, recipients, message, result)) return;
  Quit();
}

bool CSmtpSession::Open(const std::string& server, USHORT port, bool useTls, const std::string& user,
                        const std::string& password, const std::string& sender, TSmtpError& result) {
  result = TSmtpError();
  CloseConnection(false);
  const DWORD timeoutMs = static_cast<DWORD>(timeoutSec_) * 1000;
  if (useTls) {
    auto tls = std::make_unique<CSmtpTlsTcpIp>(timeoutMs);
    tls_ = tls.get();
    connection_ = std::move(tls);
  } else {
    connection_ = std::make_unique<CSmtpTcpIp>(timeoutMs);
  }
  std::string domain;
  SplitAddress(sender, &domain);
  try {
    CheckAddress("MAIL", sender);
    bool esmtp = false;
    if (!Connect(false, server, port, result, nullptr, &esmtp)) return false;

    if (esmtp || useTls) {
      Step("EHLO", "EHLO " + domain + "\r\n", 250);
      if (useTls) {
        Step("STARTTLS", "STARTTLS\r\n", 220);
        if (const auto caFile =
                velk::RegGetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", u"MailTlsCaFile");
            caFile && !caFile->empty()) {
          CClientOpenSSL::SetExtraCaFile(velk::Utf16ToUtf8(*caFile).c_str());
        }
        if (!tls_->StartTls())
          throw TSmtpError(kSmtpErrorTcp, static_cast<LONG>(tls_->LastError()), "STARTTLS: TLS Negotiation failed");
        Step("EHLO", "EHLO " + domain + "\r\n", 250);
      }
      if (!user.empty() && !password.empty()) {
        // The password is not sent in clear: reported as the refusal of the
        // AUTH step that it is, with the reply code RFC 4954 gives for it
        // ("encryption required"), though the server never saw the step.
        if (tls_ == nullptr && !allowPlainAuth_)
          throw TSmtpError(kSmtpErrorReply, kSmtpEncryptionRequired,
                           "AUTH: 538 encryption required: the password is sent only over TLS (UseTLS), "
                           "or in clear when AllowPlainAuth is set");
        Step("AUTH", "AUTH LOGIN\r\n", 334);
        Step("AUTH", Base64(user) + "\r\n", 334);
        std::string line = Base64(password) + "\r\n";
        try {
          Step("AUTH", line, 235);
        } catch (...) {
          WipeText(line);
          throw;
        }
        WipeText(line);
      }
    } else {
      Step("HELO", "HELO " + domain + "\r\n", 250);
    }
  } catch (const TSmtpError& error) {
    result = error;
    CloseConnection(false);
    return false;
  }
  return true;
}

bool CSmtpSession::Transfer(const std::string& sender, const std::vector<std::string>& recipients,
                            std::string_view message, TSmtpError& result) {
  result = TSmtpError();
  try {
    if (!connection_) throw TSmtpError(kSmtpErrorTcp, static_cast<LONG>(WSAENOTCONN), StepError("MAIL", WSAENOTCONN));
    CheckAddress("MAIL", sender);
    for (const std::string& recipient : recipients) CheckAddress("RCPT", recipient);
    Step("MAIL", "MAIL FROM: <" + sender + ">\r\n", 250);
    for (const std::string& recipient : recipients) {
      try {
        Step("RCPT", "RCPT TO: <" + recipient + ">\r\n", 250);
      } catch (const TSmtpError& error) {
        if (error.kind == kSmtpErrorReply && error.code == 551) continue;
        throw;
      }
    }
    Step("DATA", "DATA\r\n", 354);
    if (const velk::Status status = SendMessage(message); !status.ok()) {
      throw TSmtpError(kSmtpErrorTcp, static_cast<LONG>(status.code()), StepError("DATATRAN", status.code()));
    }
    Step("DATATRAN", {}, 250);
  } catch (const TSmtpError& error) {
    result = error;
    CloseConnection(false);
    return false;
  }
  return true;
}

void CSmtpSession::Quit() {
  if (!connection_) return;
  try {
    Step("QUIT", "QUIT\r\n", 221);
  } catch (const TSmtpError&) {
  }
  CloseConnection(true);
}

void CSmtpSession::VerifyAddress(const std::string& sender, const std::string& address, TSmtpError& result) {
  result = TSmtpError();
  std::string domain, senderDomain;
  SplitAddress(address, &domain);
  SplitAddress(sender, &senderDomain);
  CloseConnection(false);
  connection_ = std::make_unique<CSmtpTcpIp>(static_cast<DWORD>(timeoutSec_) * 1000);
  try {
    CheckAddress("MAIL", sender);
    CheckAddress("RCPT", address);
    if (senderDomain.size() > 200) throw TSmtpError(kSmtpErrorTcp, static_cast<LONG>(ERROR_INVALID_PARAMETER), "HELO: invalid domain");
    if (!Connect(true, domain, verifyPort_, result, nullptr, nullptr)) return;
    Step("HELO", "HELO " + senderDomain + "\r\n", 250);
    Step("MAIL", "MAIL FROM: <" + sender + ">\r\n", 250);
    Step("RCPT", "RCPT TO: <" + address + ">\r\n", 250);
    try {
      Step("QUIT", "QUIT\r\n", 221);
    } catch (const TSmtpError&) {
    }
    CloseConnection(true);
  } catch (const TSmtpError& error) {
    result = error;
    CloseConnection(false);
  }
}

}  // namespace SmtpSender
