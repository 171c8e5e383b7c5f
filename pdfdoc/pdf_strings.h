// The component's numbered texts (Korean only: a thread of any UI language
// gets the Korean text) and its COM error report.
#pragma once

#include <span>
#include <string>

#include "platform/com/types.h"
#include "platform/win32/strings.h"

namespace PdfDoc {

constexpr UINT kErrorReadFile = 101;   // "the file cannot be read. %s"
constexpr UINT kErrorWriteFile = 102;  // "the PDF file cannot be written. %s" (not raised)

std::span<const StringTableEntry> PdfStringTable();

// Error information for clsid with text id, "%s" filled by the system's
// message for the Win32 code (at most 512 characters); returns
// DISP_E_EXCEPTION.
HRESULT ReportPdfWin32Error(REFCLSID clsid, UINT id, DWORD code);

}  // namespace PdfDoc
