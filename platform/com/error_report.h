// The COM error report every scriptable class uses: error information whose
// source is the versioned ProgID the registry gives for the class's CLSID,
// set on the calling thread, so that the dispatch layer can hand it to the
// script as an exception (DISP_E_EXCEPTION with a filled EXCEPINFO).
//
// The library's numbered string tables come on top of this (the texts are
// chosen there); this helper only carries a finished text. Thread-safe: it
// touches the calling thread's error information only.
#pragma once

#include <string_view>

#include "platform/com/types.h"

namespace velk {

// Sets error information (source = ProgIDFromCLSID(clsid), or none when the
// class is not registered; description; no help file or context) on this
// thread and returns hr, so that a member can `return ReportComError(...)`.
HRESULT ReportComError(const CLSID& clsid, std::u16string_view description, HRESULT hr);

}  // namespace velk
