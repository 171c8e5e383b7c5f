// SiteWatch: whether anything changed in the site folders a worker has looked
// at, without looking at the files again.
#pragma once

#include "host/http/http_limits.h"

namespace velk::asp {
namespace httpd {

// A count of changes in watched folders (inotify: a file written, its times
// or mode changed, a name made, removed or moved, the folder itself moved or
// removed). What a worker learnt of a file in a watched folder holds while
// the count is the one it read before it looked. The kernel queues a
// change's event before the call that made it returns, and Count takes what
// is queued before it answers: a request sent after a file is saved always
// finds the count moved on. Any thread.
class SiteWatch {
 public:
  SiteWatch();
  SiteWatch(const SiteWatch&) = delete;
  SiteWatch& operator=(const SiteWatch&) = delete;

  // The count now, every change queued so far counted (one read of the
  // watch when nothing changed).
  std::uint64_t Count();
  // A mark of this moment, taken once what must be seen is in (a request's
  // head received), for CountSince.
  std::uint64_t Mark() { return ticks_.fetch_add(1, std::memory_order_acq_rel); }
  // The count, every change queued before `mark` was taken counted: without
  // reading the watch when a read of it begun after the mark found nothing
  // more queued (which ends with the count of everything queued before it).
  std::uint64_t CountSince(std::uint64_t mark);
  // The inotify descriptor, for a poll that looks at it beside others (-1:
  // none). Readable while a change is queued; only Count takes changes.
  int Descriptor() const { return fd_.get(); }
  // The count without reading the watch, for a caller whose poll of
  // Descriptor() has just found nothing queued: every change queued before
  // that poll looked is counted, as Count would have it. A change another
  // thread took meanwhile is counted under the lock, which that thread holds
  // from its read to its count; this takes the lock.
  std::uint64_t CountWithNothingQueued();
  // Watches the folder (a real path, no links on the way); true when it is
  // watched now. False when it cannot be (no inotify, the watch limit
  // reached): what is in it must be looked at each time. A caller reads the
  // count first, then watches every folder on the way to a file, then looks
  // at the file: what it saw holds while the count is the one it read.
  bool Watch(const std::string& folder);

 private:
  std::uint64_t ReadChanges();  // Count's work, mutex_ held

  UniqueFd fd_;  // the inotify instance (non-blocking)
  std::mutex mutex_;
  // Written under mutex_; CountSince reads them without it.
  std::atomic<std::uint64_t> count_{0};
  // Marks and reads of the watch take their numbers from one sequence: a
  // read numbered after a mark began after it. checked_: the number of the
  // last read that found nothing more queued (stored after count_).
  std::atomic<std::uint64_t> ticks_{1};
  std::atomic<std::uint64_t> checked_{0};
  std::unordered_map<std::string, int> watched_;  // folder -> watch descriptor (under mutex_)
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder (under mutex_)
};

}  // namespace httpd
}  // namespace velk::asp
