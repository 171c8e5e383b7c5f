// What a shell command writes to its standard output: the tests' way to run
// the peers (curl, pdfinfo, qpdf, the registration tool, the browser driver).
#pragma once

#include <cstdio>
#include <string>

inline std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}
