#include "upload/progress_manager.h"

#include "library/module_state.h"
#include "platform/win32/thread.h"
#include "platform/win32/tick.h"
#include "platform/win32/wide_format.h"
#include "shared/critical_section_guard.h"

namespace UploadUtil {
CProgressManager::CProgressManager() {
  InitializeCriticalSection(&lock_);
  lastSweep_ = GetTickCount();
}

CProgressManager::~CProgressManager() { DeleteCriticalSection(&lock_); }

CProgressManager::Node* CProgressManager::Find(std::u16string_view id) {
  if (id.size() > kMaxProgressIdChars) return nullptr;
  const auto it = records_.find(std::u16string(id));
  return it == records_.end() ? nullptr : &it->second;
}

bool CProgressManager::Expired(const Node& node, DWORD now) const {
  // An id no upload used yet waits for its upload however slow the user is.
  return node.record.startTick != 0 && static_cast<DWORD>(now - node.record.startTick) > kLifetimeMs;
}

void CProgressManager::DropUnused() {
  const auto live = [this](const std::pair<std::u16string, DWORD>& entry) {
    const auto it = records_.find(entry.first);
    return it != records_.end() && it->second.record.startTick == 0 && it->second.madeTick == entry.second;
  };
  while (!unused_.empty()) {
    if (live(unused_.front())) {
      if (unusedCount_ <= kMaxUnused) break;
      records_.erase(unused_.front().first);
      --unusedCount_;
    }
    unused_.pop_front();
  }
  // Ids bound or removed meanwhile stay in the queue behind an older unused
  // one; once they outnumber the unused ids they are dropped in one pass, so
  // the queue stays within a small multiple of the table.
  if (unused_.size() > 2 * unusedCount_ + kQueueSlack)
    std::erase_if(unused_, [&live](const std::pair<std::u16string, DWORD>& entry) { return !live(entry); });
}

void CProgressManager::Sweep(DWORD now) {
  for (auto it = records_.begin(); it != records_.end();) {
    if (Expired(it->second, now)) {
      if (it->second.record.startTick == 0) --unusedCount_;
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  lastSweep_ = now;
}

void CProgressManager::NewID(ProgressRecord* out) {
  CCriticalSectionGuard guard(&lock_);
  const DWORD now = GetTickCount();
  if (static_cast<DWORD>(now - lastSweep_) >= kSweepIntervalMs) Sweep(now);
  const int n = counter_++;
  ProgressRecord record;
  record.id = FormatWideString(u"%d-%d", static_cast<int>(GetCurrentThreadId()), n);
  record.processing = 1;
  if (records_.emplace(record.id, Node{record, now}).second) {
    ++unusedCount_;
    unused_.emplace_back(record.id, now);
  }
  DropUnused();
  if (out != nullptr) *out = record;
}

bool CProgressManager::Get(std::u16string_view id, ProgressRecord* out) {
  CCriticalSectionGuard guard(&lock_);
  const Node* n = Find(id);
  if (n == nullptr) return false;
  if (out != nullptr) *out = n->record;
  return true;
}

bool CProgressManager::Update(std::u16string_view id, const ProgressRecord& record) {
  CCriticalSectionGuard guard(&lock_);
  Node* n = Find(id);
  if (n == nullptr) return false;
  n->record.total = record.total;
  n->record.transferred = record.transferred;
  n->record.processing = record.processing;
  if (record.startTick != 0) {
    if (n->record.startTick == 0) --unusedCount_;
    n->record.startTick = record.startTick;
  }
  return true;
}

void CProgressManager::RemoveExpired() {
  CCriticalSectionGuard guard(&lock_);
  const DWORD now = GetTickCount();
  Sweep(now);
  DropUnused();
}

bool CProgressManager::Remove(std::u16string_view id) {
  CCriticalSectionGuard guard(&lock_);
  if (id.size() > kMaxProgressIdChars) return false;
  const auto it = records_.find(std::u16string(id));
  if (it == records_.end()) return false;
  if (it->second.record.startTick == 0) --unusedCount_;
  records_.erase(it);
  return true;
}

std::size_t CProgressManager::Count() {
  CCriticalSectionGuard guard(&lock_);
  return records_.size();
}

CProgressManager* ProgressManager() { return &velk::ModuleState::Instance().Part<CProgressManager>(); }

}  // namespace UploadUtil
