#include "platform/asp/site_path.h"

#include <vector>

namespace velk::asp {

bool NormalizeSitePath(const std::string& path, std::string& out) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (char c : path)
    if (c == '\0' || c == '\\') return false;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = slash + 1;
  }
  out.clear();
  for (auto& p : parts) out += "/" + p;
  if (out.empty()) out.push_back('/');  // (an assignment here draws a false GCC 12 overlap alarm)
  return true;
}

bool HasParentSegment(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(pos, slash - pos) == "..") return true;
    pos = slash + 1;
  }
  return false;
}

}  // namespace velk::asp
