// BodyReadAhead and ParserBodyReader (http_body_reader.h): a request body read
// ahead of the page on a thread of its own, or pulled through the parser.
#include "host/http/http_body_reader.h"

#include <limits.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "platform/asp/text_codec.h"

namespace velk::asp::httpd {
namespace {

// A chunk's header or end that runs past the ring's bytes is put together in
// the connection's buffer from pieces of at most this many bytes.
constexpr std::size_t kChunkStitchBytes = 256;

// The page's side of a read-ahead as a stream the parser reads a chunked body
// from: its chunk rules and limits apply as they do to the socket's bytes.
class ReadAheadStream {
 public:
  explicit ReadAheadStream(BodyReadAhead& ahead) : ahead_(ahead) {}
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    const asio::mutable_buffer to = *asio::buffer_sequence_begin(buffers);
    ec = {};
    return ahead_.Read(to.data(), to.size(), ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  BodyReadAhead& ahead_;
};

}  // namespace

std::unique_ptr<BodyReadAhead> BodyReadAhead::Start(TimedStream& stream, std::uint64_t bodyBytes) {
  std::unique_ptr<BodyReadAhead> ahead(
      new BodyReadAhead(stream.fd(), bodyBytes, stream.stopping(), stream.readMs(),
                        stream.readRate()));
  if (!ahead->wake_ || !ahead->ring_) return nullptr;
  // The thread's reads would wake the event loop at every arrival too.
  (void)stream.Unwatch();
  try {
    ahead->thread_ = std::thread([a = ahead.get()] { a->Run(); });
  } catch (const std::system_error&) {
    return nullptr;  // no thread to spare: the page reads from the socket itself
  }
  return ahead;
}

BodyReadAhead::BodyReadAhead(int socket, std::uint64_t bodyBytes, const std::atomic<bool>& stopping, int readMs,
                             RateMeter& rate)
    : socket_(socket),
      bodyBytes_(bodyBytes),
      stopping_(stopping),
      readMs_(readMs),
      rate_(rate),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ring_(new (std::nothrow) char[kReadAheadBytes]) {}

BodyReadAhead::~BodyReadAhead() { Join(); }

void BodyReadAhead::Join() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  std::uint64_t one = 1;
  ssize_t n = ::write(wake_.get(), &one, sizeof one);
  (void)n;  // the counter cannot overflow from one write
  thread_.join();
}

void BodyReadAhead::Run() {
  std::uint64_t left = bodyBytes_;
  error_code ec;
  while (left > 0) {
    std::size_t at = 0, room = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A full ring waits until a quarter is free: the page then takes many
      // pieces per wake-up rather than one.
      while (received_ - taken_ > kReadAheadBytes - kReadAheadBytes / 4 && !stop_) {
        threadWaits_ = true;
        changed_.wait(lock);
        threadWaits_ = false;
      }
      if (stop_) break;
      at = static_cast<std::size_t>(received_ % kReadAheadBytes);
      room = std::min<std::size_t>(kReadAheadBytes - static_cast<std::size_t>(received_ - taken_),
                                   kReadAheadBytes - at);
    }
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
    ssize_t n = ::recv(socket_, ring_.get() + at, room, MSG_DONTWAIT);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      rate_.Moved(static_cast<std::size_t>(n));
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += static_cast<std::uint64_t>(n);
        wake = pageWaits_;
      }
      if (wake) changed_.notify_all();
      continue;
    }
    if (n == 0) {
      ec = asio::error::eof;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = error_code(errno, boost::system::system_category());
      break;
    }
    bool pageStarves;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pageStarves = received_ == taken_;
    }
    if (!WaitReadable(std::min<std::uint64_t>(kReadAheadLowWater, left), pageStarves, ec)) break;
  }
  SetLowWater(1);  // the connection's next request is read as usual
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    error_ = ec;
    wake = pageWaits_;
  }
  if (wake) changed_.notify_all();
}

void BodyReadAhead::SetLowWater(int bytes) {
  if (bytes == lowWater_) return;
  if (::setsockopt(socket_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) lowWater_ = bytes;
}

bool BodyReadAhead::WaitReadable(std::uint64_t share, bool pageStarves, error_code& ec) {
  // The socket wakes the thread once a good share of the body waits in it:
  // a wake-up per segment would cost the sender's side one each. When the
  // page has taken everything received (now, or while the thread waits: it
  // says so through the eventfd), it gets what there is after a moment.
  SetLowWater(static_cast<int>(share));
  bool starving = pageStarves;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readMs_);
  while (true) {
    if (stopping_) {
      ec = asio::error::operation_aborted;
      return false;
    }
    pollfd p[2] = {{socket_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    auto before = std::chrono::steady_clock::now();
    int r = ::poll(p, 2, starving ? kReadAheadStarvingMs : 250);
    int saved = errno;
    if (!rate_.Waited(std::chrono::steady_clock::now() - before)) {
      ec = asio::error::timed_out;  // the client is below the body's minimum rate
      return false;
    }
    if (r > 0 && p[1].revents != 0) {
      std::uint64_t count;
      ssize_t n = ::read(wake_.get(), &count, sizeof count);
      (void)n;  // reset; a stop is seen in stop_
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;  // the page has ended
      starveSignalled_ = false;
      if (lowWater_ > 1) starving = true;
      continue;
    }
    if (r > 0) return true;
    if (r < 0 && saved != EINTR) {
      ec = error_code(saved, boost::system::system_category());
      return false;
    }
    if (r == 0 && starving) {
      // Not a good share in time: whatever comes.
      starving = false;
      SetLowWater(1);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ec = asio::error::timed_out;
      return false;
    }
  }
}

std::uint64_t BodyReadAhead::WaitReady(error_code& ec) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (received_ == taken_ && !done_ && !starveSignalled_) {
    // The thread may be waiting for a good share: it need not any more.
    starveSignalled_ = true;
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
    (void)n;  // the counter cannot overflow: the thread resets it
  }
  while (received_ == taken_ && !done_) {
    pageWaits_ = true;
    changed_.wait(lock);
    pageWaits_ = false;
  }
  const std::uint64_t ready = received_ - taken_;
  if (ready == 0) ec = error_ ? error_ : asio::error::eof;
  return ready;
}

// The thread writes only past received_ (and up to taken_ plus the ring's
// size), and only the page moves taken_: what is ready stays as it is until
// the page takes it, and is read without the lock.

std::size_t BodyReadAhead::Read(void* dst, std::size_t size, error_code& ec) {
  const std::uint64_t ready = WaitReady(ec);
  if (ready == 0) return 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, ready));
  std::size_t at = static_cast<std::size_t>(taken_ % kReadAheadBytes);
  std::size_t first = std::min(n, kReadAheadBytes - at);
  std::memcpy(dst, ring_.get() + at, first);
  if (n > first) std::memcpy(static_cast<char*>(dst) + first, ring_.get(), n - first);
  Take(n);
  return n;
}

std::size_t BodyReadAhead::Peek(const char** data, error_code& ec) {
  const std::uint64_t ready = WaitReady(ec);
  if (ready == 0) return 0;
  const std::size_t at = static_cast<std::size_t>(taken_ % kReadAheadBytes);
  *data = ring_.get() + at;
  return static_cast<std::size_t>(std::min<std::uint64_t>(ready, kReadAheadBytes - at));
}

void BodyReadAhead::Take(std::size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  taken_ += n;
  bool wake = threadWaits_ && received_ - taken_ <= kReadAheadBytes - kReadAheadBytes / 4;
  lock.unlock();
  if (wake) changed_.notify_all();
}

error_code BodyReadAhead::Stop(beast::flat_buffer& buffer) {
  Join();
  // The thread has ended: nothing changes under us any more.
  std::size_t left = static_cast<std::size_t>(received_ - taken_);
  if (left > 0) {
    std::size_t at = static_cast<std::size_t>(taken_ % kReadAheadBytes);
    std::size_t first = std::min(left, kReadAheadBytes - at);
    auto room = buffer.prepare(left);
    char* to = static_cast<char*>(room.data());
    std::memcpy(to, ring_.get() + at, first);
    if (left > first) std::memcpy(to + first, ring_.get(), left - first);
    buffer.commit(left);
    taken_ = received_;
  }
  return error_;
}

void ParserBodyReader::EndReadAhead() {
  if (!readAhead_) return;
  error_code ec = readAhead_->Stop(buffer_);
  readAhead_.reset();
  if (ec && !failed_) Fail(ec);
}

std::size_t ParserBodyReader::ReadCounted(void* dst, std::size_t size) {
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, parser_.BodyLeft()));
  if (readAhead_) {
    error_code ec;
    std::size_t n = readAhead_->Read(dst, size, ec);
    if (n == 0) return Fail(ec);
    parser_.BodyRead(n);
    return n;
  }
  if (buffer_.size() == 0) {
    error_code ec;
    // A large body read in pieces is received ahead of the page; one read
    // of (nearly) all of it goes straight into the page's buffer.
    if (parser_.BodyLeft() >= kReadAheadMinBody && size < parser_.BodyLeft() / 2) {
      readAhead_ = BodyReadAhead::Start(stream_, parser_.BodyLeft());
      if (readAhead_) return ReadCounted(dst, size);
    }
    if (size >= kDirectBodyRead) {
      // A large read goes straight into the page's buffer.
      std::size_t n = stream_.read_some(asio::buffer(dst, size), ec);
      if (ec || n == 0) return Fail(ec);
      parser_.BodyRead(n);
      return n;
    }
    // A small one is served from one large read (which may take the next
    // request's first bytes too: they stay in the buffer for it).
    std::size_t n = stream_.read_some(buffer_.prepare(kBodyReadPiece), ec);
    if (ec || n == 0) return Fail(ec);
    buffer_.commit(n);
  }
  std::size_t n = std::min(size, buffer_.size());
  std::memcpy(dst, buffer_.data().data(), n);
  buffer_.consume(n);
  parser_.BodyRead(n);
  return n;
}

std::size_t ParserBodyReader::ReadChunked(void* dst, std::size_t size) {
  // A large body is received ahead of the page; the parser reads the bytes
  // from there. Where it ends only the parser knows: the thread is stopped
  // as soon as it has, and what it took beyond goes back to the buffer.
  if (!readAhead_ && chunkedTaken_ >= kReadAheadMinBody)
    readAhead_ = BodyReadAhead::Start(stream_, BodyReadAhead::kUntilStopped);
  // Beast sizes each read from the buffer's free room: make it a large one.
  if (buffer_.capacity() < kBodyReadPiece) buffer_.reserve(kBodyReadPiece);
  while (true) {
    parser_.get().body().data = dst;
    parser_.get().body().size = size;
    parser_.get().body().more = true;
    error_code ec;
    if (!readAhead_ || !ParseFromReadAhead(ec)) {
      if (readAhead_) {
        ReadAheadStream ahead(*readAhead_);
        http::read_some(ahead, buffer_, parser_, ec);
      } else {
        http::read_some(stream_, buffer_, parser_, ec);
      }
    }
    std::size_t got = size - parser_.get().body().size;
    chunkedTaken_ += got;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      Fail(ec);
      return got;
    }
    if (parser_.is_done() && readAhead_) {
      // The body is whole: a later end of the stream (the client's close
      // after its last chunk) or time-out is the next request's business.
      (void)readAhead_->Stop(buffer_);
      readAhead_.reset();
    }
    if (got > 0 || parser_.is_done()) return got;
  }
}

bool ParserBodyReader::ParseFromReadAhead(error_code& ec) {
  if (buffer_.size() != 0) {
    // What the buffer holds comes first: bytes from before the read-ahead,
    // or a chunk's header or end that ran past the ring's bytes.
    std::size_t used = parser_.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec != http::error::need_more) return true;
    ec = {};
    // Its rest comes from the ring a few bytes at a time, so that the
    // buffer is soon empty and chunk data goes straight from the ring again.
    const char* data = nullptr;
    error_code peeked;
    const std::size_t ready = readAhead_->Peek(&data, peeked);
    if (ready == 0) return false;
    const std::size_t n = std::min({ready, kChunkStitchBytes, buffer_.max_size() - buffer_.size()});
    if (n == 0) {
      ec = http::error::buffer_overflow;
      return true;
    }
    std::memcpy(buffer_.prepare(n).data(), data, n);
    buffer_.commit(n);
    readAhead_->Take(n);
    return true;
  }
  const char* data = nullptr;
  error_code peeked;
  const std::size_t ready = readAhead_->Peek(&data, peeked);
  if (ready == 0) return false;
  // The parser copies chunk data straight from the ring into the page's
  // buffer.
  std::size_t used = parser_.put(asio::buffer(data, ready), ec);
  if (ec == http::error::need_more) {
    // A chunk's header or end runs past these bytes (or past the ring's
    // end): its start goes to the buffer, where it is completed.
    const std::size_t n = std::min({ready - used, kChunkStitchBytes, buffer_.max_size()});
    if (n > 0) {
      std::memcpy(buffer_.prepare(n).data(), data + used, n);
      buffer_.commit(n);
      used += n;
    }
    ec = {};
  }
  readAhead_->Take(used);
  return true;
}

std::size_t ParserBodyReader::Fail(error_code ec) {
  failed_ = true;
  error_ = ec ? ec : asio::error::eof;
  return 0;
}

}  // namespace velk::asp::httpd
