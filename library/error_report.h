// The COM error report of the component library's objects: a failing method
// returns an HRESULT and leaves COM error information on the thread whose
// source is the class's versioned ProgID and whose text comes from the
// library's numbered string table.
//
// Each class reports under its own CLSID, usually through the
// CComErrorReport mixin. Thread-safe (error information is per thread).
#pragma once

#include <string_view>

#include "platform/com/types.h"

// The text of id as the description; returns 0x80040000 + id.
HRESULT ReportError(REFCLSID clsid, UINT id);

// The text of id followed by a blank and detail (what the caller knows of the
// cause, such as a peer's reply); returns 0x80040000 + id.
HRESULT ReportErrorWithDetail(REFCLSID clsid, UINT id, std::u16string_view detail);

// The text of id with "%s" filled by the system's message for the Win32 (or
// WinSock) code, CR LF included; returns DISP_E_EXCEPTION.
HRESULT ReportWin32Error(REFCLSID clsid, UINT id, DWORD code);

// Both forms bound to one class's CLSID.
template <const CLSID& Clsid>
struct CComErrorReport {
  static HRESULT ReportError(UINT id) { return ::ReportError(Clsid, id); }
  static HRESULT ReportErrorWithDetail(UINT id, std::u16string_view detail) {
    return ::ReportErrorWithDetail(Clsid, id, detail);
  }
  static HRESULT ReportWin32Error(UINT id, DWORD code) { return ::ReportWin32Error(Clsid, id, code); }
};
