// The request log of Upload4.Debugging: one file per logged request,
// "velkupload_request_NNNN.log", holding the raw request head (ALL_RAW) with
// the values of Authorization, Proxy-Authorization and Cookie masked, then
// the body as parsed, part by part, with the values of password-like fields
// masked and the bytes of file parts left out.
//
// The folder comes from the setting RequestLogFolder (REG_SZ under
// HKEY_LOCAL_MACHINE\SOFTWARE\Velk\VELKUpload4); without it, a private folder
// of the account the host runs as (~/.velkupload/request-logs, mode 0700).
// A folder that is writable by others, or not owned by this account, is not
// used. Each file is created exclusively (mode 0600) and never through a link;
// a name that is taken moves the number on. Any failure means no log: the
// upload goes on without one.
//
// A log belongs to one Start call; the number counter is process-wide and
// atomic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"
#include "platform/win32/unique_fd.h"
#include "upload/upload_parser.h"

namespace UploadUtil {

class CRequestLog {
 public:
  CRequestLog() = default;
  ~CRequestLog() { Close(); }
  CRequestLog(const CRequestLog&) = delete;
  CRequestLog& operator=(const CRequestLog&) = delete;

  // Opens the next free log; its number (0 when no log could be opened).
  int Open();
  bool is_open() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  void Write(std::string_view bytes);
  // The parts of a parse, as described above.
  void WriteParts(std::string_view boundary, const std::vector<std::unique_ptr<CUploadPart>>& parts);
  void Close();

  // ALL_RAW with the values of the credential and cookie headers masked.
  static std::string MaskRawHead(std::string_view raw);
  // A field whose value is masked in the log (password, pwd, passwd, secret, token, ...).
  static bool IsSecretFieldName(std::u16string_view name);
  // The folder of the logs (the setting, or the private default).
  static std::string Folder();

 private:
  velk::UniqueFd fd_;
  std::string path_;
};

}  // namespace UploadUtil
