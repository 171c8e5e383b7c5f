// The file a loaded program or library was loaded from (GetModuleFileName),
// found from an address inside it; and LoadLibrary / GetProcAddress for the
// programs that call a library's exports by name (velkregsvr). Thread-safe.
#pragma once

#include <string>

namespace velk {

// The absolute path (links resolved, UTF-8) of the program or library that
// holds the address; empty when it cannot be told.
std::string ModuleFilePath(const void* inside);

// Loads a library, its symbols resolved at once and kept to itself: a path
// that names an existing file is loaded by its absolute path (links resolved),
// so that the library knows where it lies; a bare name goes through the
// loader's search. Null on failure, with the loader's reason in *why. The
// library stays loaded for the life of the process.
void* LoadModule(const std::string& library, std::string* why);
// An export of a loaded library by name; null when it has none.
void* ModuleExport(void* module, const char* name);

}  // namespace velk
