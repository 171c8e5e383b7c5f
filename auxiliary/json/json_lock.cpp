#include "auxiliary/json/json_lock.h"

#include <mutex>

#include "platform/win32/sync.h"

namespace {

CRITICAL_SECTION g_jsonLock;
std::once_flag g_jsonLockMade;

}  // namespace

void InitJsonLock() {
  std::call_once(g_jsonLockMade, [] { InitializeCriticalSection(&g_jsonLock); });
}

// At process detach, after the last object of the library is gone.
void DeleteJsonLock() { DeleteCriticalSection(&g_jsonLock); }

JsonLockScope::JsonLockScope() {
  InitJsonLock();
  EnterCriticalSection(&g_jsonLock);
}

JsonLockScope::~JsonLockScope() { LeaveCriticalSection(&g_jsonLock); }
