#include "library/error_report.h"

#include <algorithm>
#include <string>

#include "platform/com/error_report.h"
#include "platform/win32/errors.h"
#include "platform/win32/wide_format.h"
#include "library/string_table.h"

namespace {

// The longest description and system message the report carries, as the
// fixed buffers of the original report held them.
constexpr std::size_t kMaxText = 1023;
constexpr std::size_t kMaxSystemMessage = 511;

}  // namespace

std::u16string LoadLibraryString(UINT id) {
  const char16_t* text = LoadStringFromTable(LibraryStringTable(), id);
  if (text == nullptr) return u"Unknown Error";
  std::u16string result(text);
  if (result.size() > kMaxText) result.resize(kMaxText);
  return result;
}

HRESULT ReportError(REFCLSID clsid, UINT id) {
  return velk::ReportComError(clsid, LoadLibraryString(id), MAKE_HRESULT(1, FACILITY_ITF, id));
}

HRESULT ReportErrorWithDetail(REFCLSID clsid, UINT id, std::u16string_view detail) {
  std::u16string text = LoadLibraryString(id);
  if (!detail.empty()) text.append(u" ").append(detail);
  if (text.size() > kMaxText) text.resize(kMaxText);
  return velk::ReportComError(clsid, text, MAKE_HRESULT(1, FACILITY_ITF, id));
}

HRESULT ReportWin32Error(REFCLSID clsid, UINT id, DWORD code) {
  std::u16string message = FormatSystemMessage(code);
  if (message.size() > kMaxSystemMessage) message.resize(kMaxSystemMessage);
  std::u16string text = FormatWideString(LoadLibraryString(id).c_str(), message.c_str());
  if (text.size() > kMaxText) text.resize(kMaxText);
  return velk::ReportComError(clsid, text, DISP_E_EXCEPTION);
}
