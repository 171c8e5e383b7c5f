#include "service/day_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/win32/file_system.h"
#include "platform/win32/utf.h"
#include "platform/win32/wide_format.h"

namespace {

constexpr std::size_t kLineBytes = 1024;   // formatted text, NUL included
constexpr char kInvalid[] = "Invalid log data\r\n";
constexpr char kBom[] = "\xEF\xBB\xBF";

bool SameDay(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}


}  // namespace

CDayLog::CDayLog() : date_{}, clock_(&CDayLog::LocalNow) {}

CDayLog::~CDayLog() { Close(); }

std::tm CDayLog::LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

bool CDayLog::IsOpen() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fd_.valid();
}

void CDayLog::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  fd_.Reset();
}

std::string CDayLog::PathFor(const std::tm& date) const {
  char name[32];
  std::snprintf(name, sizeof(name), "%04d%02d%02d.log", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
  return folder_ + name;
}

void CDayLog::Open(const std::string& folder) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_) return;
    date_ = clock_();
    folder_ = folder;
    if (folder_.empty() || folder_.back() != '/') folder_.push_back('/');
    if (!OpenFile(date_)) return;
  }
  const std::tm& d = date_;
  Write("#Software: VELK Upload 5 Utility Service\r\n");
  Write("#Version: 1.0\r\n");
  Write("#Date: %04d-%02d-%02d %02d:%02d:%02d\r\n", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday, d.tm_hour, d.tm_min,
        d.tm_sec);
}

bool CDayLog::OpenFile(const std::tm& date) {
  const std::string path = PathFor(date);
  // Written through to the disk line by line, so a crash loses nothing logged.
  velk::UniqueFd fd = velk::OpenFile(path, velk::kOpenWrite | velk::kOpenCreate | velk::kOpenAppend |
                                               velk::kOpenWriteThrough | velk::kOpenNoFollow);
  if (!fd) return false;
  if (velk::SeekFile(fd.get(), 0, true) == 0) velk::WriteAll(fd.get(), kBom, 3);
  fd_ = std::move(fd);
  return true;
}

void CDayLog::WriteInvalid() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_) velk::WriteAll(fd_.get(), kInvalid, sizeof(kInvalid) - 1);
}

void CDayLog::WriteText(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!fd_) return;
  const std::tm now = clock_();
  if (!SameDay(now, date_)) {
    fd_.Reset();
    date_ = now;
    if (!OpenFile(date_)) return;  // closed from now on
  }
  char prefix[16];
  const int n = std::snprintf(prefix, sizeof(prefix), "%02d:%02d:%02d ", now.tm_hour, now.tm_min, now.tm_sec);
  std::string line(prefix, static_cast<std::size_t>(n));
  line.append(text, length);
  velk::WriteAll(fd_.get(), line.data(), line.size());
}

void CDayLog::Write(const char* format, ...) {
  if (!IsOpen()) return;
  char buffer[kLineBytes];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) {
    WriteInvalid();
    return;
  }
  WriteText(buffer, static_cast<std::size_t>(n));
}

void CDayLog::WriteCutV(const char* format, va_list args) {
  char text[kLineBytes];
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  if (n >= 0) Write("%s", text);
}

void CDayLog::WriteW(const WCHAR* format, ...) {
  if (!IsOpen()) return;
  WCHAR buffer[kLineBytes];
  va_list args;
  va_start(args, format);
  const int n = FormatWideV(buffer, kLineBytes, format, args);
  va_end(args);
  if (n < 0) {
    WriteInvalid();
    return;
  }
  const std::string utf8 = velk::Utf16ToUtf8(std::u16string_view(buffer, static_cast<std::size_t>(n)));
  WriteText(utf8.data(), utf8.size());
}
