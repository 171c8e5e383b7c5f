// The component library's numbered texts (English and Korean) and the lookup
// that picks the calling thread's language.
#pragma once

#include <span>
#include <string>

#include "platform/win32/strings.h"

// Every id of the library's table with its texts.
std::span<const StringTableEntry> LibraryStringTable();

// The text of id in the calling thread's UI language, at most 1,023
// characters; an unknown id gives "Unknown Error".
std::u16string LoadLibraryString(UINT id);
