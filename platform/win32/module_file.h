// The file a loaded program or library was loaded from (GetModuleFileName),
// found from an address inside it. Thread-safe.
#pragma once

#include <string>

namespace velk {

// The absolute path (links resolved, UTF-8) of the program or library that
// holds the address; empty when it cannot be told.
std::string ModuleFilePath(const void* inside);

}  // namespace velk
