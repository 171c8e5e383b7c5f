// CDayLog: one server's day log, one UTF-8 text file per local day named
// "%04d%02d%02d.log" in the server's log folder.
//
// A new file starts with the byte-order mark EF BB BF. Every line starts
// with the local time "%02d:%02d:%02d "; the caller's text carries its own
// line end (CR LF). Open writes three header lines into the file current at
// service start; a file begun later, when the date changes, gets none. A text
// that cannot be formatted in 1023 bytes (or 1023 UTF-16 characters for
// WriteW) is logged as "Invalid log data\r\n" without the time prefix. Each
// line goes through to the disk before Write returns. A log whose file cannot
// be opened swallows its lines.
//
// Thread-safety: Write and WriteW may be called from any thread; the log's
// lock serialises the date check, the change of file and the line, so lines
// never mix. Open, Close and SetClock belong to the owner, before and after
// the writers run.
#pragma once

#include <cstdarg>

#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "platform/win32/unique_fd.h"
#include "platform/win32/types.h"

class CDayLog {
 public:
  // The local date and time; replaceable for tests.
  using Clock = std::function<std::tm()>;

  CDayLog();
  ~CDayLog();
  CDayLog(const CDayLog&) = delete;
  CDayLog& operator=(const CDayLog&) = delete;

  // Opens today's file in folder and writes the header lines; nothing when
  // the log is open already.
  void Open(const std::string& folder);
  void Close();
  bool IsOpen() const;

  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WriteW(const WCHAR* format, ...);
  // Formats like Write, but a text longer than a line is cut to the line's
  // length rather than logged as invalid (the helpers' Log functions).
  void WriteCutV(const char* format, va_list args);

  // The file a line written at date goes to.
  std::string PathFor(const std::tm& date) const;
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  static std::tm LocalNow();

 private:
  // Opens or creates the file of date; the caller holds lock_ (or no writer runs).
  bool OpenFile(const std::tm& date);
  void WriteText(const char* text, std::size_t length);
  void WriteInvalid();

  mutable std::mutex lock_;
  velk::UniqueFd fd_;
  std::tm date_;
  std::string folder_;
  Clock clock_;
};
