#include "pdfdoc/pdf_strings.h"

#include "platform/com/error_report.h"
#include "platform/win32/errors.h"
#include "platform/win32/wide_format.h"

namespace PdfDoc {

namespace {

constexpr StringTableEntry kEntries[] = {
    {kErrorReadFile, nullptr, u"지정된 파일을 읽을 수 없습니다. %s"},
    {kErrorWriteFile, nullptr, u"PDF 파일을 쓸 수 없습니다. %s"},
};

constexpr std::size_t kMaxSystemMessage = 512;

}  // namespace

std::span<const StringTableEntry> PdfStringTable() { return kEntries; }

HRESULT ReportPdfWin32Error(REFCLSID clsid, UINT id, DWORD code) {
  std::u16string message = FormatSystemMessage(code);
  if (message.size() > kMaxSystemMessage) message.resize(kMaxSystemMessage);
  const char16_t* format = LoadStringFromTable(PdfStringTable(), id);
  const std::u16string text = FormatWideString(format != nullptr ? format : u"%s", message.c_str());
  return velk::ReportComError(clsid, text, DISP_E_EXCEPTION);
}

}  // namespace PdfDoc
