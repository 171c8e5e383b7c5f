// The folder of the file that holds the component library's code, where the
// library's own configuration files lie beside it. In a program that links
// the library's objects statically (the unit tests) it is the program's
// folder. Thread-safe.
#pragma once

#include <string>

namespace UploadUtil {

// The folder without a trailing "/", or empty when it cannot be found.
std::u16string LibraryFolder();

}  // namespace UploadUtil
