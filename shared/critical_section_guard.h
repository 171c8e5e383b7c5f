// Scoped ownership of a CRITICAL_SECTION: constructing the guard enters the
// section, and the section is left exactly once, by Unlock or by destruction,
// whichever comes first. A guard belongs to the thread that made it.
#pragma once

#include "platform/win32/sync.h"

class CCriticalSectionGuard {
 public:
  explicit CCriticalSectionGuard(CRITICAL_SECTION* section) : section_(section), locked_(false) {
    if (section_ != nullptr) {
      EnterCriticalSection(section_);
      locked_ = true;
    }
  }
  ~CCriticalSectionGuard() { Unlock(); }

  CCriticalSectionGuard(const CCriticalSectionGuard&) = delete;
  CCriticalSectionGuard& operator=(const CCriticalSectionGuard&) = delete;

  void Unlock() {
    if (locked_) {
      locked_ = false;
      LeaveCriticalSection(section_);
    }
  }

 private:
  CRITICAL_SECTION* section_;
  bool locked_;
};
