// The file search of the data cache's file dependencies (FindFirstFile):
// the first file a path or wildcard pattern ('*', '?', '[...]' in the last
// part) finds, in name order, and its last-write time as a FILETIME value
// (100-nanosecond intervals since 1601-01-01 UTC).
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace velk {

// True with *fileTime set when the pattern finds a file or folder; false
// when it finds nothing (or the path cannot be read).
bool FirstMatchWriteTime(std::u16string_view pattern, std::uint64_t* fileTime);

}  // namespace velk
