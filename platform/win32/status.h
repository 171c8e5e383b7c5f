// velk::Status: the one internal error type of the components below their
// COM boundary: success, or a Win32 error code with an optional text that
// says why (UTF-16, as it reaches scripts through the error report). Made by
// the named factories, asked with ok(); a failed Status is turned into an
// HRESULT and error info only where a COM method returns.
//
// A plain value: copyable, no exceptions, thread-safe as any value.
#pragma once

#include <string>
#include <utility>

#include "platform/win32/types.h"

namespace velk {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status Ok() { return Status(); }
  // A failure with its Win32 code (not ERROR_SUCCESS) and, where known, a text.
  static Status Error(DWORD code, std::u16string text = {}) { return Status(code, std::move(text)); }

  bool ok() const { return code_ == 0; }
  // ERROR_SUCCESS (0) for success.
  DWORD code() const { return code_; }
  // Empty for success and for failures whose code says all.
  const std::u16string& text() const { return text_; }

 private:
  Status(DWORD code, std::u16string text) : code_(code), text_(std::move(text)) {}

  DWORD code_ = 0;
  std::u16string text_;
};

}  // namespace velk
