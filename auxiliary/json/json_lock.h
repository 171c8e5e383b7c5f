// The process-wide JSON lock: every parse and every write of JSON text in the
// library (with the conversion of a parse into VARIANTs) holds it, because
// the reader's grammar keeps process-wide state. The library creates it when
// a process loads it and deletes it at unload; a program that links the
// objects without the library gets it on first use.
#pragma once

void InitJsonLock();
void DeleteJsonLock();

// Holds the JSON lock for its lifetime.
class JsonLockScope {
 public:
  JsonLockScope();
  ~JsonLockScope();
  JsonLockScope(const JsonLockScope&) = delete;
  JsonLockScope& operator=(const JsonLockScope&) = delete;
};
