// Path relations (see folder_relation.h).
#include "batchtool/folder_relation.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

fs::path ResolvedPath(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return {};
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return {};
  return resolved.lexically_normal();
}

bool PathIsWithin(const fs::path& path, const fs::path& root) {
  // Compare by components, so that /photos2 is not taken to lie in /photos; a
  // trailing separator leaves an empty last component, which is dropped.
  auto components = [](const fs::path& p) {
    std::vector<fs::path> parts(p.begin(), p.end());
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
  };
  const std::vector<fs::path> pathParts = components(path);
  const std::vector<fs::path> rootParts = components(root);
  if (rootParts.empty() || rootParts.size() > pathParts.size()) return false;
  return std::equal(rootParts.begin(), rootParts.end(), pathParts.begin());
}

bool DestinationInsideSource(const std::string& source, const std::string& destination) {
  const fs::path resolvedSource = ResolvedPath(source);
  const fs::path resolvedDestination = ResolvedPath(destination);
  if (resolvedSource.empty() || resolvedDestination.empty()) return true;
  return PathIsWithin(resolvedDestination, resolvedSource);
}
