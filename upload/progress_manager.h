// The process-wide progress table: while one request uploads a body, Upload4
// writes its byte counts under a progress id, and a Progress object of
// another request reads them. Records are keyed by id (case-sensitive, at
// most 62 characters) in 97 buckets.
//
// One table per process (ProgressManager()), created when the library loads
// or on first use, destroyed when it unloads. Thread-safe: every operation
// runs entirely inside the table's critical section; callers get copies.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/win32/sync.h"
#include "platform/win32/types.h"

namespace UploadUtil {

inline constexpr std::size_t kMaxProgressIdChars = 62;

struct ProgressRecord {
  std::u16string id;
  int total = 0;
  int transferred = 0;
  DWORD startTick = 0;  // GetTickCount() when the upload began; 0 = not set
  BYTE processing = 0;  // 1 while the upload is considered running
};

class CProgressManager {
 public:
  static constexpr int kBuckets = 97;
  static constexpr DWORD kLifetimeMs = 43200000;  // 12 hours after the start tick

  CProgressManager();
  virtual ~CProgressManager();
  CProgressManager(const CProgressManager&) = delete;
  CProgressManager& operator=(const CProgressManager&) = delete;

  // Makes the id "<thread id>-<counter>" and inserts {id, 0, 0, 0, 1} unless
  // that id exists; *out gets the new record.
  void NewID(ProgressRecord* out);
  // Copies the record of id; false when there is none.
  bool Get(std::u16string_view id, ProgressRecord* out);
  // Sets total, transferred and processing of the record of id, and its start
  // tick when record.startTick is not 0. Never creates a record.
  bool Update(std::u16string_view id, const ProgressRecord& record);
  // Removes every record older than kLifetimeMs: counted from its start
  // tick, or from NewID for an id that no upload used.
  void RemoveExpired();
  // Removes the record of id.
  bool Remove(std::u16string_view id);
  std::size_t Count();

 private:
  struct Node {
    ProgressRecord record;
    Node* next = nullptr;
    DWORD madeTick = 0;  // GetTickCount() at NewID
  };
  static int BucketOf(std::u16string_view id);
  Node* Find(std::u16string_view id);

  Node* buckets_[kBuckets] = {};
  std::size_t count_ = 0;
  CRITICAL_SECTION lock_;
  int counter_ = 10000;
};

// The process's table (made on first use when the library's load did not).
CProgressManager* ProgressManager();
// Made at library load, destroyed at unload.
void CreateProgressManager();
void DestroyProgressManager();

}  // namespace UploadUtil
