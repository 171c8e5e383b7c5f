// The process-wide progress table: while one request uploads a body, Upload4
// writes its byte counts under a progress id, and a Progress object of
// another request reads them. Records are keyed by id (case-sensitive, at
// most 62 characters) in a hash table.
//
// An id that an upload bound (its start tick set) lives 12 hours from that
// start. An id that no upload used yet stays however long the user takes to
// fill the form; so that pages that make ids and never upload cannot grow
// the table, at most kMaxUnused of them are kept, and the oldest goes first
// when NewID makes one more.
//
// One table per process (ProgressManager()), a part of the library's module
// state (library/module_state.h): made when the library loads or on first
// use, freed when it unloads. Thread-safe: every operation
// runs entirely inside the table's critical section; callers get copies.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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
  static constexpr DWORD kLifetimeMs = 43200000;       // 12 hours after the start tick
  static constexpr std::size_t kMaxUnused = 100000;    // ids no upload used, at most
  static constexpr DWORD kSweepIntervalMs = 60000;     // NewID sweeps the bound records at most this often
  static constexpr std::size_t kQueueSlack = 1024;     // stale entries of the unused-id queue kept before a pass

  CProgressManager();
  virtual ~CProgressManager();
  CProgressManager(const CProgressManager&) = delete;
  CProgressManager& operator=(const CProgressManager&) = delete;

  // Makes the id "<thread id>-<counter>" and inserts {id, 0, 0, 0, 1} unless
  // that id exists; *out gets the new record. The oldest unused ids beyond
  // kMaxUnused go, and about once a minute every expired record; the cost
  // does not grow with the table.
  void NewID(ProgressRecord* out);
  // Copies the record of id; false when there is none.
  bool Get(std::u16string_view id, ProgressRecord* out);
  // Sets total, transferred and processing of the record of id, and its start
  // tick when record.startTick is not 0. Never creates a record.
  bool Update(std::u16string_view id, const ProgressRecord& record);
  // Removes every expired record: kLifetimeMs after its start tick. Ids that
  // no upload used do not expire (only their count is bounded).
  void RemoveExpired();
  // Removes the record of id.
  bool Remove(std::u16string_view id);
  std::size_t Count();

 private:
  struct Node {
    ProgressRecord record;
    DWORD madeTick = 0;  // GetTickCount() at NewID
  };
  struct Hash {
    std::size_t operator()(const std::u16string& id) const { return std::hash<std::u16string>()(id); }
  };
  Node* Find(std::u16string_view id);
  bool Expired(const Node& node, DWORD now) const;
  // Drops unused ids from the front of unused_ while there are too many, and
  // the queue's entries for ids no longer unused.
  void DropUnused();
  void Sweep(DWORD now);

  std::unordered_map<std::u16string, Node, Hash> records_;
  // Ids in NewID order with their making tick: the candidates for the count
  // bound, oldest first (an id bound meanwhile is passed over when it comes up).
  std::deque<std::pair<std::u16string, DWORD>> unused_;
  std::size_t unusedCount_ = 0;  // records of records_ whose start tick is 0
  DWORD lastSweep_ = 0;
  CRITICAL_SECTION lock_;
  int counter_ = 10000;
};

// The process's table (made on first use when the library's load did not).
CProgressManager* ProgressManager();

}  // namespace UploadUtil
