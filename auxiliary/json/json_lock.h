// The process-wide JSON lock: every parse and every write of JSON text in the
// library (with the conversion of a parse into VARIANTs) holds it, because
// the reader's grammar keeps process-wide state. The lock is a part of the
// library's module state (library/module_state.h): made when the library
// loads (or on first use in a program that links the objects without it),
// freed when it unloads. It is recursive: a thread holding it may take it
// again.
#pragma once

#include "platform/win32/sync.h"

class CJsonLock {
 public:
  CJsonLock() { InitializeCriticalSection(&section_); }
  ~CJsonLock() { DeleteCriticalSection(&section_); }
  CJsonLock(const CJsonLock&) = delete;
  CJsonLock& operator=(const CJsonLock&) = delete;

  void Enter() { EnterCriticalSection(&section_); }
  void Leave() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

// Holds the JSON lock for its lifetime.
class JsonLockScope {
 public:
  JsonLockScope();
  ~JsonLockScope() { lock_.Leave(); }
  JsonLockScope(const JsonLockScope&) = delete;
  JsonLockScope& operator=(const JsonLockScope&) = delete;

 private:
  CJsonLock& lock_;
};
