// Bounds-checked access to a list of non-owned element pointers: the element
// at an index, or null when the index lies outside the list.
#pragma once

#include <cstddef>
#include <vector>

namespace Util {

template <class T>
T* PtrListAt(const std::vector<T*>& list, std::ptrdiff_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
  return list[static_cast<std::size_t>(index)];
}

}  // namespace Util
