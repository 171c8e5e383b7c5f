// The client of the service's temporary-file server: files that must outlive
// the page that made them (split-upload parts, chunked-upload files, files a
// script names) are registered with it, and the service deletes them when
// their lifetime runs out.
//
// VuClient::CVuTcpClient is the Vdtp connection: a TCP client whose reply is
// complete when it holds exactly the length its header block announces, and
// whose every send and receive uses the command time-out.
//
// VuClient::CVuSession is one request sequence to the service: connect to
// 127.0.0.1 at the service's port (ServicePort()), one request, "quit", close. AddFile
// and DiscardFile answer whether the service could be reached, not whether it
// accepted the request; no failure is thrown out of them.
//
// The request bodies are XML written by velk::XmlWriter: the byte-order mark
// and declaration, then <params><file>path</file><lifetime>n</lifetime>
// </params> (add-file) or <params><file>path</file></params> (discard-file),
// nothing between or after the elements. The path travels unchanged, as UTF-8.
//
// Ownership: a session owns its client. Thread-safety: a session (and its
// client) belongs to the thread that made it; sessions share nothing, so any
// number of threads may each use their own.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"
#include "shared/vdtp_tcp_client.h"

namespace VuClient {

// Where the temporary-file server listens unless the library's setting
// TempFileServicePort (REG_DWORD under
// HKEY_LOCAL_MACHINE\SOFTWARE\Velk\VELKUpload4) names another port; it must
// match the service's vu_port (the library does not read the service's
// settings).
constexpr USHORT kVuServicePort = 19973;
constexpr const char16_t* kVuServicePortSetting = u"TempFileServicePort";
constexpr DWORD kVuCommandTimeoutSec = 10;
constexpr DWORD kVuConnectTimeoutMs = 3000;
// The receive buffer of one reply: its first size and its growth.
constexpr DWORD kVuReplyBufferSize = 2048;
constexpr DWORD kVuReplyBufferGrowth = 20;

// The Vdtp connection of the temporary-file client.
using CVuTcpClient = CVdtpTcpClient;

class CVuSession {
 public:
  CVuSession() = default;
  ~CVuSession();
  CVuSession(const CVuSession&) = delete;
  CVuSession& operator=(const CVuSession&) = delete;

  // Connects to 127.0.0.1 at port (3000 ms); false, and no client, on failure.
  bool Connect(USHORT port, DWORD commandTimeoutSec);
  // Sends one request and answers the reply's `Return` (0 when absent), or the
  // error number the connection threw. With result 0 and both out parameters
  // given, *replyBody receives the reply body (NUL after it; caller owns it,
  // free with delete[]) and *replyLength its length.
  DWORD Execute(const char* command, const BYTE* body, LONG bodyLength, BYTE** replyBody, LONG* replyLength);
  // Closes gracefully and drops the client; nothing when not connected.
  void Disconnect();
  bool IsConnected() const { return client_ != nullptr; }

  // The request bodies; false when the XML cannot be written (for example a
  // path holding a character XML cannot carry).
  static bool BuildAddFileXml(std::u16string_view path, LONG minutes, std::string* body);
  static bool BuildDiscardFileXml(std::u16string_view path, std::string* body);

  // Registers path for minutes / drops its registration; true when the
  // service was reached.
  bool AddFile(std::u16string_view path, LONG minutes);
  // Registers path for minutes and tells whether the service took it: the
  // page of a chunked upload must not go on as if a refused file would be
  // cleaned up.
  enum class Registration { kUnreachable, kAccepted, kRefused };
  Registration AddFileChecked(std::u16string_view path, LONG minutes);
  bool DiscardFile(std::u16string_view path);

  // The port AddFile, AddFileChecked and DiscardFile connect to: the setting
  // TempFileServicePort when it holds a port (1 to 65535), else
  // kVuServicePort. Read at every session, so a changed setting takes effect
  // without a restart of the host.
  static USHORT ServicePort();

  // A port that overrides the setting for the in-process tests; 0 gives the
  // setting back. Process-wide; not for use while sessions run.
  static void SetServicePortForTesting(USHORT port);

 private:
  bool Run(const char* command, const std::string& body);

  CVuTcpClient* client_ = nullptr;
  DWORD commandTimeoutSec_ = 30;
};

}  // namespace VuClient
