// UniqueFd: owns one file descriptor (an open file, socket, pipe end,
// inotify or eventfd) and closes it when it goes, so that no return path can
// leak one and none is closed twice.
//
// The same vocabulary as the COM wrappers: get() lends it, Release() gives
// ownership away, Reset() closes what is held and takes the new one. Close()
// closes now and says whether the close succeeded (a write error that only
// close reports). Exactly the size of an int.
// Thread-safety: like the descriptor, one owner at a time.
#pragma once

#include <utility>

namespace velk {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  // Closes what is held (its close error ignored, errno kept) and takes fd.
  void Reset(int fd = -1);
  // Closes now: 0, or the errno of the failed close. Empty afterwards.
  int Close();

 private:
  int fd_ = -1;
};
static_assert(sizeof(UniqueFd) == sizeof(int));

}  // namespace velk
