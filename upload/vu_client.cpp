#include "upload/vu_client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "platform/xml/xml_writer.h"
#include "shared/cli_recv_buffer.h"
#include "shared/vdtp.h"

namespace VuClient {

namespace {

// The tests' override of the setting; 0 when there is none.
std::atomic<USHORT> testPort{0};

bool FinishXml(velk::XmlWriter& w, std::string* body) {
  if (!w.WriteFullEndElement() || !w.WriteEndDocument() || !w.Ok()) return false;
  *body = w.Bytes();
  return true;
}

}  // namespace

CVuSession::~CVuSession() { Disconnect(); }

void CVuSession::Disconnect() {
  if (client_ == nullptr) return;
  client_->Close(false);
  delete client_;
  client_ = nullptr;
}

bool CVuSession::Connect(USHORT port, DWORD commandTimeoutSec) {
  Disconnect();
  commandTimeoutSec_ = commandTimeoutSec;
  client_ = new (std::nothrow) CVuTcpClient(nullptr, kVuConnectTimeoutMs, commandTimeoutSec * 1000);
  if (client_ == nullptr) return false;
  if (client_->Connect("127.0.0.1", port, kVuConnectTimeoutMs, nullptr).ok()) return true;
  delete client_;
  client_ = nullptr;
  return false;
}

DWORD CVuSession::Execute(const char* command, const BYTE* body, LONG bodyLength, BYTE** replyBody,
                          LONG* replyLength) {
  if (client_ == nullptr) return WSAENOTCONN;
  try {
    Vdtp::CVdtpRequest request;
    request.SetHeader("Command", command);
    if (body != nullptr && bodyLength > 0) request.SetBody(body, bodyLength);
    LONG length = 0;
    const char* text = request.Serialize(length);
    if (text == nullptr) return ERROR_NOT_ENOUGH_MEMORY;

    CCliRecvBuffer reply(kVuReplyBufferSize, kVuReplyBufferGrowth);
    DWORD sent = 0;
    velk::Status status = client_->Send(reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(length), sent, 0, false);
    if (status.ok()) status = client_->Receive(reply, 0, false);
    if (!status.ok()) return status.code();

    Vdtp::CVdtpResponse response(reinterpret_cast<char*>(reply.GetData()), static_cast<LONG>(reply.GetLength()));
    const DWORD result = static_cast<DWORD>(std::strtol(response.GetHeader("Return").c_str(), nullptr, 10));
    if (result == 0 && replyBody != nullptr && replyLength != nullptr) {
      const LONG n = response.GetBodyLength();
      BYTE* copy = new (std::nothrow) BYTE[static_cast<std::size_t>(n) + 1];
      if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
      if (n > 0) std::memcpy(copy, response.GetBody(), static_cast<std::size_t>(n));
      copy[n] = 0;
      *replyBody = copy;
      *replyLength = n;
    }
    return result;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

bool CVuSession::BuildAddFileXml(std::u16string_view path, LONG minutes, std::string* body) {
  velk::XmlWriter w;
  const std::string digits = std::to_string(minutes);
  const std::u16string lifetime(digits.begin(), digits.end());
  if (!w.WriteStartDocument() || !w.WriteStartElement(u"params") || !w.WriteElementString(u"file", path) ||
      !w.WriteElementString(u"lifetime", lifetime))
    return false;
  return FinishXml(w, body);
}

bool CVuSession::BuildDiscardFileXml(std::u16string_view path, std::string* body) {
  velk::XmlWriter w;
  if (!w.WriteStartDocument() || !w.WriteStartElement(u"params") || !w.WriteElementString(u"file", path))
    return false;
  return FinishXml(w, body);
}

bool CVuSession::Run(const char* command, const std::string& body) {
  if (!Connect(ServicePort(), kVuCommandTimeoutSec)) return false;
  // Only reaching the service counts: the command's own result is not looked at.
  Execute(command, reinterpret_cast<const BYTE*>(body.data()), static_cast<LONG>(body.size()), nullptr, nullptr);
  Execute("quit", nullptr, 0, nullptr, nullptr);
  Disconnect();
  return true;
}

bool CVuSession::AddFile(std::u16string_view path, LONG minutes) {
  std::string body;
  if (!BuildAddFileXml(path, minutes, &body)) return false;
  return Run("add-file", body);
}

CVuSession::Registration CVuSession::AddFileChecked(std::u16string_view path, LONG minutes) {
  std::string body;
  if (!BuildAddFileXml(path, minutes, &body)) return Registration::kRefused;
  if (!Connect(ServicePort(), kVuCommandTimeoutSec)) return Registration::kUnreachable;
  const DWORD result =
      Execute("add-file", reinterpret_cast<const BYTE*>(body.data()), static_cast<LONG>(body.size()), nullptr, nullptr);
  Execute("quit", nullptr, 0, nullptr, nullptr);
  Disconnect();
  return result == 0 ? Registration::kAccepted : Registration::kRefused;
}

bool CVuSession::DiscardFile(std::u16string_view path) {
  std::string body;
  if (!BuildDiscardFileXml(path, &body)) return false;
  return Run("discard-file", body);
}

USHORT CVuSession::ServicePort() {
  if (const USHORT port = testPort.load(); port != 0) return port;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", kVuServicePortSetting, RRF_RT_REG_DWORD, &type,
                   &value, &size) != ERROR_SUCCESS ||
      value == 0 || value > 0xFFFF)
    return kVuServicePort;
  return static_cast<USHORT>(value);
}

void CVuSession::SetServicePortForTesting(USHORT port) { testPort.store(port); }

}  // namespace VuClient
