#include "upload/progress_manager.h"

#include <mutex>

#include "platform/win32/thread.h"
#include "platform/win32/tick.h"
#include "platform/win32/wide_format.h"
#include "shared/critical_section_guard.h"

namespace UploadUtil {
namespace {

std::mutex g_managerLock;  // guards the pointer only; the table has its own lock
CProgressManager* g_manager = nullptr;

}  // namespace

CProgressManager::CProgressManager() { InitializeCriticalSection(&lock_); }

CProgressManager::~CProgressManager() {
  for (Node*& head : buckets_) {
    while (head != nullptr) {
      Node* next = head->next;
      delete head;
      head = next;
    }
  }
  DeleteCriticalSection(&lock_);
}

int CProgressManager::BucketOf(std::u16string_view id) {
  unsigned sum = 0;
  for (char16_t c : id) sum += static_cast<std::uint16_t>(c);
  return static_cast<int>(sum % kBuckets);
}

CProgressManager::Node* CProgressManager::Find(std::u16string_view id) {
  if (id.size() > kMaxProgressIdChars) return nullptr;
  for (Node* n = buckets_[BucketOf(id)]; n != nullptr; n = n->next)
    if (n->record.id == id) return n;
  return nullptr;
}

void CProgressManager::NewID(ProgressRecord* out) {
  CCriticalSectionGuard guard(&lock_);
  const int n = counter_++;
  ProgressRecord record;
  record.id = FormatWideString(u"%d-%d", static_cast<int>(GetCurrentThreadId()), n);
  record.processing = 1;
  if (Find(record.id) == nullptr) {
    Node* node = new Node{record, nullptr, GetTickCount()};
    Node*& head = buckets_[BucketOf(record.id)];
    node->next = head;
    head = node;
    ++count_;
  }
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
  if (record.startTick != 0) n->record.startTick = record.startTick;
  return true;
}

void CProgressManager::RemoveExpired() {
  CCriticalSectionGuard guard(&lock_);
  const DWORD now = GetTickCount();
  for (Node*& head : buckets_) {
    for (Node** link = &head; *link != nullptr;) {
      Node* n = *link;
      const DWORD since = n->record.startTick != 0 ? n->record.startTick : n->madeTick;
      if (static_cast<DWORD>(now - since) > kLifetimeMs) {
        *link = n->next;
        delete n;
        --count_;
      } else {
        link = &n->next;
      }
    }
  }
}

bool CProgressManager::Remove(std::u16string_view id) {
  CCriticalSectionGuard guard(&lock_);
  if (id.size() > kMaxProgressIdChars) return false;
  for (Node** link = &buckets_[BucketOf(id)]; *link != nullptr; link = &(*link)->next) {
    if ((*link)->record.id == id) {
      Node* n = *link;
      *link = n->next;
      delete n;
      --count_;
      return true;
    }
  }
  return false;
}

std::size_t CProgressManager::Count() {
  CCriticalSectionGuard guard(&lock_);
  return count_;
}

CProgressManager* ProgressManager() {
  std::lock_guard<std::mutex> guard(g_managerLock);
  if (g_manager == nullptr) g_manager = new CProgressManager();
  return g_manager;
}

void CreateProgressManager() { ProgressManager(); }

void DestroyProgressManager() {
  std::lock_guard<std::mutex> guard(g_managerLock);
  delete g_manager;
  g_manager = nullptr;
}

}  // namespace UploadUtil
