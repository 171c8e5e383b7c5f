// Internals of the ASP host's HTTP server (http_server.h), shared by its
// files. Not for use outside the server.
//
//   http_server.cpp      start and stop, accepting, workers; reading a request's
//                        head and mapping its target to the site
//   http_connection.cpp  the timed socket stream, request bodies, host-made
//                        answers and the request log
//   http_static_file.cpp static files, and whether a file stays inside the site
//   http_page.cpp        .asp pages: the request body, the response channel and
//                        the page run
//
// Everything here runs on the worker thread serving the connection.
#pragma once

#include "platform/asp/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/asp/request.h"

namespace velk::asp {
namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A kept-alive connection closes this soon when others wait for a worker.
constexpr int kIdleYieldMilliseconds = 1000;
// An unread request body up to this size is read and dropped to keep the connection.
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
// Piece size of static file and spool transfers.
constexpr std::size_t kTransferPiece = 64 * 1024;

// A socket (in non-blocking mode) with blocking reads and writes that give up
// after a time-out or when the server stops (Beast's synchronous stream
// concept). Each read or write is tried at once and waits only when the
// socket is not ready.
class TimedStream {
 public:
  TimedStream(tcp::socket& socket, const std::atomic<bool>& stopping) : socket_(socket), stopping_(stopping) {}

  void SetTimeout(int seconds) { timeoutMs_ = seconds * 1000; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    while (true) {
      ec = {};
      std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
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
    while (true) {
      ec = {};
      std::size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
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

  bool Wait(short events, error_code& ec) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    while (true) {
      if (stopping_) {
        ec = asio::error::operation_aborted;
        return false;
      }
      pollfd p{socket_.native_handle(), events, 0};
      int r = ::poll(&p, 1, 250);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ec = asio::error::timed_out;
        return false;
      }
    }
  }

  bool PeerClosed() {
    char c;
    ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    pollfd p{socket_.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) return true;
    return false;
  }

  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket& socket_;
  const std::atomic<bool>& stopping_;
  int timeoutMs_ = 60000;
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

using Parser = http::request_parser<http::buffer_body>;

// Pulls the body through the parser straight into the reader's buffer.
class ParserBodyReader : public BodyReader {
 public:
  ParserBodyReader(TimedStream& stream, beast::flat_buffer& buffer, Parser& parser, bool expectContinue)
      : stream_(stream), buffer_(buffer), parser_(parser), expectContinue_(expectContinue) {}

  std::size_t Read(void* dst, std::size_t size) override {
    if (failed_ || parser_.is_done() || size == 0) return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      if (!WriteAll(stream_, "HTTP/1.1 100 Continue\r\n\r\n")) {
        failed_ = true;
        return 0;
      }
    }
    while (true) {
      parser_.get().body().data = dst;
      parser_.get().body().size = size;
      parser_.get().body().more = true;
      error_code ec;
      http::read_some(stream_, buffer_, parser_, ec);
      std::size_t got = size - parser_.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        error_ = ec;
        return got;
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool Failed() const override { return failed_; }
  error_code Error() const { return error_; }

 private:
  TimedStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expectContinue_;
  bool failed_ = false;
  error_code error_;
};

struct ConnectionContext {
  const ServerSettings& settings;
  PageCache& cache;
  AspApplication& application;
  const std::atomic<bool>& stopping;
  std::function<bool()> othersWaiting;
  const std::string& realRoot;  // the root with its links resolved, at start
};

// The answer to one request once its head is read: what its log line needs,
// and the stream, buffer and parser its answer and the rest of its body go
// through.
struct RequestAnswer {
  RequestAnswer(TimedStream& s, beast::flat_buffer& b, Parser& p, const std::string& r,
                std::chrono::steady_clock::time_point t)
      : stream(s), buffer(b), parser(p), remote(r), start(t) {}

  TimedStream& stream;
  beast::flat_buffer& buffer;
  Parser& parser;
  const std::string& remote;
  std::chrono::steady_clock::time_point start;
  std::string method, target, protocol;
  bool head = false;       // a HEAD request: no body is sent
  bool keepAlive = false;  // what the client asked for
  int status = 0;
  std::int64_t bytes = 0;

  // Logs the request; with keep, drops what is left of a small body and says
  // whether the connection may serve another request.
  bool Finish(bool keep, const std::string& note);
  // A short host-made answer, then Finish.
  bool Simple(int code, const std::string& reason, const std::string& text, bool keep, const NameValues& extra = {});
};

// The one lock of the request log on stdout.
std::mutex& LogMutex();
std::string HttpDate(std::time_t t);
std::string LogTime();
void LogRequest(const std::string& remote, const std::string& method, const std::string& target,
                const std::string& protocol, int status, std::int64_t bytes,
                std::chrono::steady_clock::time_point start, const std::string& note);
// Sends a short host-made answer and says whether the connection may stay.
bool SendSimple(TimedStream& stream, int code, const std::string& reason, const std::string& text, bool head,
                bool keepAlive, std::int64_t* bytes, const NameValues& extra = {});
// Reads and drops what is left of a body, when it is small; false when the
// connection cannot be kept.
bool DrainBody(TimedStream& stream, beast::flat_buffer& buffer, Parser& parser);

// Static files (http_static_file.cpp).
bool ServeStatic(TimedStream& stream, const std::string& path, bool head, bool keepAlive, std::int64_t* bytes,
                 int* status);
// Whether the file at sitePath (normalised: no "." or "..") stays inside the
// site. Without a link on the way from the resolved root it does; with one,
// the file's resolved path must lie under the resolved root.
bool InsideSite(const std::string& realRoot, const std::string& sitePath, const std::string& physical);

// Pages (http_page.cpp): runs the page for a request whose info is filled in
// but for its body; false when the connection must close afterwards.
bool ServePage(ConnectionContext& cx, RequestAnswer& answer, RequestInfo info, const std::string& sitePath);

}  // namespace httpd
}  // namespace velk::asp
