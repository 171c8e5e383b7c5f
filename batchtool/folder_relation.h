// How two places of the file system relate once links and "." / ".." are
// resolved: the batch tool keeps its output out of the folder tree it reads,
// whatever path names the destination (the same folder by another path, a
// link into the tree, a sub-folder of it).
//
// Pure functions over the file system as it is at the call; thread-safe.
#pragma once

#include <filesystem>
#include <string>

// The path with every existing part resolved (links followed) and the rest
// made lexically normal and absolute; empty when the file system refuses.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);

// Whether `path` is `root` or lies below it; both already resolved.
bool PathIsWithin(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether writing below `destination` could land in the tree of `source`:
// the two are the same folder, or the destination lies inside the source.
// True as well when either cannot be resolved, since nothing can be promised.
bool DestinationInsideSource(const std::string& source, const std::string& destination);
