// SiteWatch (http_site_watch.h): inotify watches on the site's folders and a
// thread that counts their events.
#include "host/http/http_site_watch.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>

namespace velk::asp::httpd {

namespace {

// What changes a file in the folder or the folder's place in the site.
constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

SiteWatch::SiteWatch()
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ && stop_) thread_ = std::thread([this] { Run(); });
  else fd_.Reset();
}

SiteWatch::~SiteWatch() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
}

bool SiteWatch::Watch(const std::string& folder) {
  if (!fd_) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (watched_.count(folder) != 0) return true;
  int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kChanges);
  if (wd < 0) return false;
  folders_.emplace(wd, folder);
  watched_.emplace(folder, wd);
  return true;
}

void SiteWatch::Run() {
  alignas(inotify_event) char buffer[16 * 1024];
  while (true) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n <= 0) continue;  // EAGAIN, EINTR
    {
      std::lock_guard<std::mutex> guard(mutex_);
      bool forgetAll = false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // A watched folder moved or removed leaves the names of the folders
        // watched beneath it wrong (a watch follows its folder, not its
        // name); events lost may have been such. Every watch goes: the
        // folders are watched again, by their names, as they are looked at.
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
    }
    // Counted after the watches are forgotten: a worker that read the count
    // before it found a folder watched sees it move on (the order Count,
    // Watch, look at the file).
    count_.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace velk::asp::httpd
