// SiteWatch (http_site_watch.h): inotify watches on the site's folders, their
// events counted as the workers ask.
#include "host/http/http_site_watch.h"

#include <sys/inotify.h>

namespace velk::asp::httpd {

namespace {

// What changes a file in the folder or the folder's place in the site.
constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

SiteWatch::SiteWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

std::uint64_t SiteWatch::Count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return ReadChanges();
}

// A mark and a read numbered after it: the mark's fetch_add comes before the
// read's in the sequence, so the mark (and the head received before it)
// happens before the read. A change saved before the head was sent was
// queued before it, so that read, or an earlier one (which counted it before
// letting go of the lock), took it. count_ is loaded after checked_.
std::uint64_t SiteWatch::CountSince(std::uint64_t mark) {
  if (checked_.load(std::memory_order_acquire) > mark) return count_.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> guard(mutex_);
  if (checked_.load(std::memory_order_relaxed) > mark) return count_.load(std::memory_order_relaxed);
  return ReadChanges();
}

std::uint64_t SiteWatch::ReadChanges() {
  if (!fd_) return count_.load(std::memory_order_relaxed);
  const std::uint64_t number = ticks_.fetch_add(1, std::memory_order_acq_rel);
  alignas(inotify_event) char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing (more) queued
    bool forgetAll = false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // A watched folder moved or removed leaves the names of the folders
      // watched beneath it wrong (a watch follows its folder, not its name);
      // events lost may have been such. Every watch goes: the folders are
      // watched again, by their names, as they are looked at.
      if (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_Q_OVERFLOW)) forgetAll = true;
      if (event->mask & IN_IGNORED) {
        auto folder = folders_.find(event->wd);
        if (folder != folders_.end()) {
          watched_.erase(folder->second);
          folders_.erase(folder);
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (forgetAll) {
      for (const auto& [wd, folder] : folders_) (void)::inotify_rm_watch(fd_.get(), wd);
      folders_.clear();
      watched_.clear();
    }
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  checked_.store(number, std::memory_order_release);
  return count_.load(std::memory_order_relaxed);
}

std::uint64_t SiteWatch::CountWithNothingQueued() {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_.load(std::memory_order_relaxed);
}

bool SiteWatch::Watch(const std::string& folder) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!fd_) return false;
  if (watched_.count(folder) != 0) return true;
  int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kChanges);
  if (wd < 0) return false;
  folders_.emplace(wd, folder);
  watched_.emplace(folder, wd);
  return true;
}

}  // namespace velk::asp::httpd
