// CLogonTokenCache: the process-wide pool of logon tokens, so that pages that
// impersonate the same account on every request do not log on every time.
// Each account and password has its own first-in first-out pool of records;
// Acquire takes the oldest record out (or logs on for a new one), Release
// appends it again. A record taken out belongs to its taker until it is given
// back. A pool is made when its first record is given back, so a failed
// logon leaves nothing; pools are never removed, and pooled tokens stay open
// until the cache is destroyed.
//
// A pool is found by a keyed digest (HMAC-SHA-256 under a random key of the
// process) of the user name and password with their lengths: the cache keeps
// no password, and no two different pairs share a pool.
//
// Thread-safe: one lock guards the whole map, held for the whole look-up
// including a logon, as Release's append is.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/win32/impersonation.h"

class CLogonTokenCache {
 public:
  using KeyText = std::array<std::uint8_t, 32>;

  struct Record {
    KeyText key;
    LogonToken* token = nullptr;
  };

  // The process's cache: a part of the library's module state
  // (library/module_state.h), made at library load or on first use, freed at
  // unload.
  static CLogonTokenCache* Instance();

  CLogonTokenCache();
  ~CLogonTokenCache();  // closes every pooled token
  CLogonTokenCache(const CLogonTokenCache&) = delete;
  CLogonTokenCache& operator=(const CLogonTokenCache&) = delete;

  // A record of the account, or null when the logon fails (the thread's last
  // error says why).
  std::unique_ptr<Record> Acquire(std::u16string_view user, std::u16string_view password);
  // Puts a record at the end of its pool; null is ignored.
  void Release(std::unique_ptr<Record> record);
  // Closes a record's token (a record that is not given back).
  static void Discard(std::unique_ptr<Record> record);
  // How many accounts have a pool: one for each account whose record was
  // given back at least once.
  std::size_t PoolCount();

 private:
  KeyText KeyOf(std::u16string_view user, std::u16string_view password) const;

  std::array<std::uint8_t, 32> secret_;
  std::mutex lock_;
  std::map<KeyText, std::deque<std::unique_ptr<Record>>> pools_;
};
