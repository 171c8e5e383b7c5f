// TimedStream: a connection's socket with its waits and rates; WriteAll.
#pragma once

#include "host/http/http_rate_meter.h"

namespace velk::asp {
namespace httpd {

// A socket (in non-blocking mode) with blocking reads and writes that give up
// after a time-out, when the client falls below the minimum rate of that
// direction, or when the server stops (Beast's synchronous stream concept).
// Each read or write is tried at once and waits only when the socket is not
// ready; a read waits at most readSeconds for bytes, a write at most
// writeSeconds for room. One stream serves one request. It works on the
// descriptor alone: while a worker holds a connection, the event loop may
// have let go of its socket object (Connection::Unwatch).
class TimedStream {
 public:
  TimedStream(int fd, const std::atomic<bool>& stopping, int readSeconds, int writeSeconds,
              const MinRates& rates = {})
      : fd_(fd),
        stopping_(stopping),
        readMs_(readSeconds * 1000),
        writeMs_(writeSeconds * 1000),
        readRate_(rates.body, rates.graceSeconds, rates.windowSeconds),
        writeRate_(rates.send, rates.graceSeconds, rates.windowSeconds) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    std::array<iovec, kMaxGather> iov;
    std::size_t count = Gather<asio::mutable_buffer>(buffers, iov);
    ec = {};
    if (count == 0) return 0;  // nothing asked: nothing read, as a socket's read_some does
    while (true) {
      ssize_t n = count == 1 ? ::recv(fd_, iov[0].iov_base, iov[0].iov_len, 0) : ::readv(fd_, iov.data(), static_cast<int>(count));
      if (n > 0) {
        readRate_.Moved(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!Wait(POLLIN, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    std::array<iovec, kMaxGather> iov;
    std::size_t count = Gather<asio::const_buffer>(buffers, iov);
    ec = {};
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    while (true) {
      // MSG_NOSIGNAL: a client gone answers EPIPE here, not a signal.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) {
        writeRate_.Moved(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends count bytes of the file from offset with sendfile (no copy
  // through the process), waiting for room as write_some does; the bytes
  // sent, fewer when it failed (ec says why; eof when the file shrank).
  // sendfile cannot ask for EPIPE instead of SIGPIPE: the process ignores
  // SIGPIPE (HttpServer's requirement; velkhost does).
  std::size_t send_file(int fd, off_t offset, std::size_t count, error_code& ec) {
    ec = {};
    std::size_t sent = 0;
    while (sent < count) {
      ssize_t n = ::sendfile(fd_, fd, &offset, count - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        writeRate_.Moved(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        ec = asio::error::eof;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLOUT, ec)) break;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      break;
    }
    return sent;
  }

  bool Wait(short events, error_code& ec) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(events == POLLIN ? readMs_ : writeMs_);
    while (true) {
      if (stopping_) {
        ec = asio::error::operation_aborted;
        return false;
      }
      pollfd p{fd_, events, 0};
      auto before = std::chrono::steady_clock::now();
      int r = ::poll(&p, 1, 250);
      int saved = errno;
      auto now = std::chrono::steady_clock::now();
      if (!(events == POLLIN ? readRate_ : writeRate_).Waited(now - before)) {
        ec = asio::error::timed_out;  // below the minimum rate
        return false;
      }
      if (r > 0) return true;
      if (r < 0 && saved != EINTR) {
        ec = error_code(saved, boost::system::system_category());
        return false;
      }
      if (now >= deadline) {
        ec = asio::error::timed_out;
        return false;
      }
    }
  }

  bool PeerClosed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) return true;
    return false;
  }

  int fd() const { return fd_; }
  const std::atomic<bool>& stopping() const { return stopping_; }
  int readMs() const { return readMs_; }
  // The body's meter, for a reader that reads the socket itself.
  RateMeter& readRate() { return readRate_; }
  // How a reader that reads a long body on a thread of its own has the
  // event loop let go of the socket (Connection::Unwatch) until the
  // connection is handed back: each arrival would wake the loop as well.
  void SetUnwatch(std::function<bool()> unwatch) { unwatch_ = std::move(unwatch); }
  bool Unwatch() const { return unwatch_ && unwatch_(); }

 private:
  // At most this many pieces go to one readv or sendmsg (a partial read or
  // write, as the stream concept allows, when a sequence has more).
  static constexpr std::size_t kMaxGather = 64;
  // The non-empty pieces of a buffer sequence, as iovecs; how many.
  template <class Buffer, class Buffers>
  static std::size_t Gather(const Buffers& buffers, std::array<iovec, kMaxGather>& iov) {
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
         it != end && count < kMaxGather; ++it) {
      Buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(static_cast<const void*>(b.data())), b.size()};
    }
    return count;
  }

  int fd_;
  std::function<bool()> unwatch_;
  const std::atomic<bool>& stopping_;
  int readMs_;
  int writeMs_;
  RateMeter readRate_;
  RateMeter writeRate_;
};

bool WriteAll(TimedStream& stream, std::string_view data);

// Writes the parts with one gather write where the socket takes them all: a
// head and its body, or a chunk and its framing, leave as one packet rather
// than one each (the socket sends without delay).
template <std::size_t N>
bool WriteAll(TimedStream& stream, const std::array<std::string_view, N>& parts) {
  std::array<asio::const_buffer, N> buffers;
  for (std::size_t i = 0; i < N; ++i) buffers[i] = asio::buffer(parts[i].data(), parts[i].size());
  error_code ec;
  asio::write(stream, buffers, ec);
  return !ec;
}

}  // namespace httpd
}  // namespace velk::asp
