// What the JPEG benches share to run cjpeg and djpeg as the peer: a command run
// through the shell, a file's size, and which cjpeg answered. Header-only,
// for the bench programs alone.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace jpeg_bench {

// True when the shell ran `command` and it exited 0.
inline bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The size of the file at `path` in bytes, -1 when there is none.
inline long long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The first line of `cjpeg -version`: which encoder the figures compare
// against (Debian's cjpeg is libjpeg-turbo's; mozjpeg is not packaged).
inline std::string CjpegVersion() {
  std::string line;
  if (std::FILE* p = popen("cjpeg -version 2>&1", "r")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, p) != nullptr) line = buffer;
    pclose(p);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line.empty() ? "unknown" : line;
}

}  // namespace jpeg_bench
