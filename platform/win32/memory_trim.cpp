#include "platform/win32/memory_trim.h"

#include <malloc.h>

namespace velk {
namespace {

thread_local bool trimRequested = false;

}  // namespace

void RequestMemoryTrim() { trimRequested = true; }

bool TrimMemoryIfRequested() {
  if (!trimRequested) return false;
  trimRequested = false;
  malloc_trim(0);
  return true;
}

}  // namespace velk
