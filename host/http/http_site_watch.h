// SiteWatch: whether anything changed in the site folders a worker has looked
// at, without looking at the files again.
#pragma once

#include "host/http/http_limits.h"

namespace velk::asp {
namespace httpd {

// A count of changes in watched folders (inotify: a file written, its times
// or mode changed, a name made, removed or moved, the folder itself moved or
// removed). What a worker learnt of a file in a watched folder holds while
// the count is the one it read before it looked: the kernel queues a change's
// event before the call that made it returns, and a thread of this class's
// own, woken by it, counts it at once, so a request sent after a file is
// saved finds the count moved on. Any thread.
class SiteWatch {
 public:
  SiteWatch();
  ~SiteWatch();
  SiteWatch(const SiteWatch&) = delete;
  SiteWatch& operator=(const SiteWatch&) = delete;

  // The count now.
  std::uint64_t Count() const { return count_.load(std::memory_order_acquire); }
  // Watches the folder (a real path, no links on the way); true when it is
  // watched now. False when it cannot be (no inotify, the watch limit
  // reached): what is in it must be looked at each time. A caller reads the
  // count first, then watches every folder on the way to a file, then looks
  // at the file: what it saw holds while the count is the one it read.
  bool Watch(const std::string& folder);

 private:
  void Run();

  UniqueFd fd_;    // the inotify instance
  UniqueFd stop_;  // an eventfd that ends Run
  std::atomic<std::uint64_t> count_{0};
  std::mutex mutex_;
  std::unordered_map<std::string, int> watched_;  // folder -> watch descriptor (under mutex_)
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder (under mutex_)
  std::thread thread_;
};

}  // namespace httpd
}  // namespace velk::asp
