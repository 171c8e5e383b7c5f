/*
 * Finds the log folder, makes sure it exists and is private to this account, then creates a fresh
 * numbered file in it. Write and WriteParts append to that file until a write fails, which closes
 * it. MaskRawHead and IsSecretFieldName decide which values become kMask. Open must come before
 * any writing, and a closed log makes both writers do nothing.
 */
#include "upload/request_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "platform/win32/codepage.h"
#include "platform/win32/crt_string.h"
#include "platform/win32/errors.h"
#include "platform/win32/file_system.h"
#include "platform/win32/registry.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace UploadUtil {
namespace {

// InterlockedIncrement answers the incremented value, so starting from 0 the first number handed
// out is 1.
volatile LONG g_logCounter = 0;  // the first log of the process is number 1
constexpr int kMaxNumberTries = 10000;
constexpr char kMask[] = "********";

// HOME wins when it is set and not empty; otherwise the home folder of the real user id is asked
// for.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return velk::UserHomeFolder(velk::RealUserId());
}

// Makes folder (and its parents) private to this account when missing, and
// checks that it is a real folder that only this account can write to.
bool UsableFolder(const std::string& folder) {
  if (folder.empty()) return false;
  // Walks each '/' after the first character, so an absolute path makes no empty prefix: "/a/b"
  // creates "/a" and then "/a/b", each with mode 0700, and one that exists already (EEXIST) is
  // accepted.
  for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    const std::string prefix = at == std::string::npos ? folder : folder.substr(0, at);
    if (const int error = velk::MakeFolder(prefix, 0700); error != 0 && error != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  velk::FileInfo info;
  if (!velk::GetFileInfo(folder, &info, false) || !info.folder) return false;
  return info.owner == velk::EffectiveUserId() && (info.mode & 022) == 0;  // no group or other writes
}

std::string ToThreadCodePage(std::u16string_view text) { return velk::WideToMultiByte(CP_THREAD_ACP, text); }

}  // namespace

std::string CRequestLog::Folder() {
  const auto value = velk::RegGetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velk\\VELKUpload4", u"RequestLogFolder");
  if (value && !value->empty()) return velk::Utf16ToUtf8(*value);
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.velkupload/request-logs";
}

int CRequestLog::Open() {
  Close();
  const std::string folder = Folder();
  if (!UsableFolder(folder)) return 0;
  for (int tries = 0; tries < kMaxNumberTries; ++tries) {
    // Each try takes a new number from the shared counter, so threads opening logs at the same
    // time never try the same name; a taken name (EEXIST) moves on to the next number, and any
    // other failure gives up.
    const int number = static_cast<int>(InterlockedIncrement(&g_logCounter));
    char name[64];
    // %04d pads to four digits but does not cut: 12 gives velkupload_request_0012.log, 12345 gives
    // velkupload_request_12345.log.
    std::snprintf(name, sizeof name, "/velkupload_request_%04d.log", number);
    const std::string path = folder + name;
    velk::UniqueFd file = velk::CreateNewFile(path);
    if (file) {
      fd_ = std::move(file);
      path_ = path;
      return number;
    }
    if (errno != EEXIST) return 0;
  }
  return 0;
}

void CRequestLog::Write(std::string_view bytes) {
  // A log that cannot be written is dropped, the upload goes on.
  if (fd_ && !velk::WriteAll(fd_.get(), bytes.data(), bytes.size())) Close();
}

void CRequestLog::WriteParts(std::string_view boundary, const std::vector<std::unique_ptr<CUploadPart>>& parts) {
  if (!fd_) return;
  // The whole text is built first and written once, so a failing write closes the log a single
  // time.
  std::string text;
  for (const auto& part : parts) {
    text.append(boundary).append("\r\nContent-Disposition: form-data; name=\"").append(ToThreadCodePage(part->name));
    text += '"';
    // clientPath is appended as stored, without the code-page conversion that the name and content
    // type get.
    if (part->isFile) text.append("; filename=\"").append(part->clientPath).append("\"");
    text += "\r\n";
    if (!part->contentType.empty())
      text.append("Content-Type: ").append(ToThreadCodePage(part->contentType)).append("\r\n");
    text += "\r\n";
    if (part->isFile)
      text.append("[").append(std::to_string(part->fileSize)).append(" bytes of file data not logged]");
    else if (IsSecretFieldName(part->name))
      text.append(kMask);
    else
      text.append(part->value);
    text += part->completed ? "\r\n" : "\r\n[part not completed]\r\n";
  }
  if (!parts.empty()) text.append(boundary).append("--\r\n");
  Write(text);
}

void CRequestLog::Close() {
  fd_.Reset();
}

// Splits raw at each '\n', keeping the terminator with its line. The name before the first colon,
// with trailing blanks and tabs cut, is compared without case to the three names. A masked line
// keeps its name and colon and gets its own ending back: "cookie : a=b\r\n" becomes "cookie :
// ********\r\n". A line without a colon is copied unchanged.
std::string CRequestLog::MaskRawHead(std::string_view raw) {
  static const char* const kMasked[] = {"Authorization", "Proxy-Authorization", "Cookie"};
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    std::size_t lineEnd = raw.find('\n');
    std::string_view line = raw.substr(0, lineEnd == std::string_view::npos ? raw.size() : lineEnd + 1);
    raw.remove_prefix(line.size());
    const std::size_t colon = line.find(':');
    bool mask = false;
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      for (const char* m : kMasked)
        if (name.size() == std::strlen(m) && velk::StrNICmp(name.data(), m, name.size()) == 0) mask = true;
    }
    if (!mask) {
      out.append(line);
      continue;
    }
    out.append(line.substr(0, colon + 1)).append(" ").append(kMask);
    if (line.ends_with("\r\n"))
      out.append("\r\n");
    else if (line.ends_with("\n"))
      out.append("\n");
  }
  return out;
}

bool CRequestLog::IsSecretFieldName(std::u16string_view name) {
  std::u16string lower(name);
  // Lowers each UTF-16 unit with towlower and looks for each word anywhere in the name, so
  // "UserPassword" and "passwd" both match through "pass".
  for (char16_t& c : lower) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  for (const char16_t* word : {u"pass", u"pwd", u"secret", u"token", u"credential"})
    if (lower.find(word) != std::u16string::npos) return true;
  return false;
}

}  // namespace UploadUtil
