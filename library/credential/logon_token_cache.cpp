/*
 * Each pool is keyed by an HMAC-SHA-256 of the counted user name and password under a random
 * secret of the process, so the map holds only digests. Acquire computes the digest outside the
 * lock and then, under the lock, reuses the oldest pooled record or logs on anew. Release pushes a
 * record to the back of its key's deque, which creates the pool on first use. Discard closes a
 * token instead of pooling it. The destructor closes every pooled token and wipes the secret.
 */
#include "library/credential/logon_token_cache.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "library/module_state.h"
#include "platform/win32/errors.h"
#include "platform/win32/logon.h"

namespace {

// Each text is prefixed with its length as 8 little-endian bytes, then written as two bytes per
// unit, so "ab" with "c" and "a" with "bc" give different messages.
void AppendCounted(std::vector<std::uint8_t>& out, std::u16string_view text) {
  const std::uint64_t units = text.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(units >> (8 * i)));
  for (const char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

}  // namespace

CLogonTokenCache* CLogonTokenCache::Instance() { return &velk::ModuleState::Instance().Part<CLogonTokenCache>(); }

CLogonTokenCache::CLogonTokenCache() {
  // Without a random key the digests would still be distinct per pair; the
  // key only keeps them from being checked against guessed passwords.
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) secret_.fill(0);
}

CLogonTokenCache::~CLogonTokenCache() {
  for (auto& [key, pool] : pools_)
    for (auto& record : pool) CloseLogonToken(record->token);
  explicit_bzero(secret_.data(), secret_.size());
}

CLogonTokenCache::KeyText CLogonTokenCache::KeyOf(std::u16string_view user, std::u16string_view password) const {
  std::vector<std::uint8_t> message;
  message.reserve(16 + 2 * (user.size() + password.size()));
  AppendCounted(message, user);
  AppendCounted(message, password);
  KeyText key{};
  unsigned int length = 0;
  // length receives 32, the size of a SHA-256 digest, which matches KeyText.
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), message.data(), message.size(), key.data(),
       &length);
  // The message holds the password's bytes, so it is zeroed before the vector frees it.
  explicit_bzero(message.data(), message.size());
  return key;
}

std::unique_ptr<CLogonTokenCache::Record> CLogonTokenCache::Acquire(std::u16string_view user,
                                                                    std::u16string_view password) {
  const KeyText key = KeyOf(user, password);
  std::lock_guard<std::mutex> guard(lock_);
  // A pool is made by the first Release of its account, not here: logons that
  // fail (a page trying guessed passwords) must leave nothing behind.
  if (auto pool = pools_.find(key); pool != pools_.end() && !pool->second.empty()) {
    std::unique_ptr<Record> record = std::move(pool->second.front());
    pool->second.pop_front();
    return record;
  }
  const std::u16string name(user), secret(password);
  LogonToken* token = nullptr;
  const BOOL ok = LogonUserW(name.c_str(), nullptr, secret.c_str(), LOGON32_LOGON_NETWORK_CLEARTEXT,
                             LOGON32_PROVIDER_DEFAULT, &token);
  // The error is saved right after the logon and set again on failure, so the caller reads the
  // logon's own error and not one left by the steps in between.
  const DWORD error = GetLastError();
  explicit_bzero(const_cast<char16_t*>(secret.data()), secret.size() * sizeof(char16_t));
  if (!ok) {
    SetLastError(error);
    return nullptr;
  }
  // The record carries its key, so Release can find the pool without the password.
  auto record = std::make_unique<Record>();
  record->key = key;
  record->token = token;
  return record;
}

void CLogonTokenCache::Release(std::unique_ptr<Record> record) {
  if (!record) return;
  std::lock_guard<std::mutex> guard(lock_);
  pools_[record->key].push_back(std::move(record));
}

void CLogonTokenCache::Discard(std::unique_ptr<Record> record) {
  if (record) CloseLogonToken(record->token);
}

std::size_t CLogonTokenCache::PoolCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return pools_.size();
}
