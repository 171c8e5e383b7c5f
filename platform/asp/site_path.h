// Site paths: the paths a page names inside its site ("/a/b.asp"), as the
// page compiler, Server.MapPath and the in-memory page of the tests read them.
// Pure functions of their text; nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace velk::asp {

// Normalises a site path: "/" separators, "." and ".." resolved. False when
// ".." would climb above the site root or the path holds a NUL or a backslash.
bool NormalizeSitePath(const std::string& path, std::string& out);

// Whether a path (with '/' separators) has a ".." segment: a parent path.
bool HasParentSegment(std::string_view path);

}  // namespace velk::asp
