#include "platform/asp/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/asp/text_codec.h"
#include "platform/com/runtime.h"

namespace velk::asp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

// A kept-alive connection closes this soon when others wait for a worker.
constexpr int kIdleYieldMilliseconds = 1000;
// An unread request body up to this size is read and dropped to keep the connection.
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
// Piece size of static file and spool transfers.
constexpr std::size_t kTransferPiece = 64 * 1024;

std::mutex logMutex;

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

bool WriteAll(TimedStream& stream, std::string_view data) {
  error_code ec;
  asio::write(stream, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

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

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string LogTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int StatusCode(std::string_view status) {
  int code = 0;
  for (std::size_t i = 0; i < 3 && i < status.size(); ++i) code = code * 10 + (status[i] - '0');
  return code;
}

std::string ContentTypeFor(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"}, {".htm", "text/html"}, {".css", "text/css"}, {".js", "application/javascript"},
      {".json", "application/json"}, {".txt", "text/plain"}, {".xml", "text/xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".webp", "image/webp"}, {".pdf", "application/pdf"}, {".zip", "application/zip"},
      {".wasm", "application/wasm"}, {".mp4", "video/mp4"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}};
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = ToLowerAscii(path.substr(dot));
    for (auto& [e, t] : kTypes)
      if (ext == e) return t;
  }
  return "application/octet-stream";
}

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && EqualsNoCase(s.substr(s.size() - tail.size()), tail);
}

// The response side of one request on the connection. The head is kept until
// the first body bytes, an empty SendBody (Response.Flush pushes the head out
// with one) or Finish, and leaves in the same write as they do.
class SocketChannel : public ResponseChannel {
 public:
  SocketChannel(TimedStream& stream, bool head, bool http11, bool keepAlive)
      : stream_(stream), head_(head), http11_(http11), keepAlive_(keepAlive) {}

  bool SendHead(const ResponseHead& h) override {
    status_ = StatusCode(h.status);
    std::string out = std::string(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ") + h.status + "\r\n";
    out += "Server: velkhost\r\nDate: " + HttpDate(std::time(nullptr)) + "\r\n";
    for (auto& [n, v] : h.headers) {
      if (EqualsNoCase(n, "Connection")) {
        if (EqualsNoCase(v, "close")) keepAlive_ = false;
        continue;
      }
      if (EqualsNoCase(n, "Transfer-Encoding")) continue;  // framing is the host's
      out += n + ": " + v + "\r\n";
    }
    if (h.contentLength) {
      declared_ = *h.contentLength;
      out += "Content-Length: " + std::to_string(*h.contentLength) + "\r\n";
    } else if (http11_) {
      chunked_ = true;
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
    out += keepAlive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    pendingHead_ = std::move(out);
    return true;
  }

  bool SendBody(std::string_view bytes) override {
    if (broken_) return false;
    if (head_ || bytes.empty()) return SendPendingHead();
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      if (!WriteAll<4>(stream_, {pendingHead_, size, bytes, "\r\n"})) return Broken();
    } else {
      if (declared_ >= 0) {
        std::int64_t room = declared_ - written_;
        if (room <= 0) return SendPendingHead();  // past the length the page declared: not sent
        if (static_cast<std::int64_t>(bytes.size()) > room) bytes = bytes.substr(0, static_cast<std::size_t>(room));
      }
      if (!WriteAll<2>(stream_, {pendingHead_, bytes})) return Broken();
    }
    pendingHead_.clear();
    written_ += static_cast<std::int64_t>(bytes.size());
    return true;
  }

  bool Finish() override {
    if (broken_) return false;
    if (chunked_ && !head_) {
      if (!WriteAll<2>(stream_, {pendingHead_, "0\r\n\r\n"})) return Broken();
      pendingHead_.clear();
    } else if (!SendPendingHead()) {
      return false;
    }
    // A body shorter than its declared length leaves the client waiting for the rest.
    if (!head_ && declared_ >= 0 && written_ < declared_) keepAlive_ = false;
    return true;
  }

  bool IsConnected() override { return !broken_ && !stream_.PeerClosed(); }

  int status() const { return status_; }
  std::int64_t written() const { return written_; }
  bool keepAlive() const { return keepAlive_ && !broken_; }

 private:
  bool Broken() {
    broken_ = true;
    keepAlive_ = false;
    return false;
  }

  bool SendPendingHead() {
    if (pendingHead_.empty()) return true;
    if (!WriteAll(stream_, pendingHead_)) return Broken();
    pendingHead_.clear();
    return true;
  }

  TimedStream& stream_;
  std::string pendingHead_;  // the head, until it leaves with the first body bytes
  bool head_;
  bool http11_;
  bool keepAlive_;
  bool chunked_ = false;
  bool broken_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  int status_ = 0;
};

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

// Reads a body spooled to a file.
class FileBodyReader : public BodyReader {
 public:
  explicit FileBodyReader(std::FILE* file) : file_(file) {}
  ~FileBodyReader() override { std::fclose(file_); }
  std::size_t Read(void* dst, std::size_t size) override { return std::fread(dst, 1, size, file_); }

 private:
  std::FILE* file_;
};

std::string SimplePage(int code, const std::string& reason, const std::string& text) {
  return "<html><head><title>" + std::to_string(code) + " " + reason + "</title></head><body><h1>" +
         std::to_string(code) + " " + reason + "</h1><p>" + HtmlEncode(text) + "</p></body></html>\r\n";
}

}  // namespace

namespace {
std::string TrimRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}
}  // namespace

HttpServer::HttpServer(ServerSettings settings)
    : settings_(std::move(settings)), cache_(TrimRoot(settings_.root)), impl_(std::make_unique<Impl>()) {
  settings_.root = TrimRoot(settings_.root);
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string& error) {
  struct stat st {};
  if (settings_.root.empty() || stat(settings_.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "the site root '" + settings_.root + "' is not a folder";
    return false;
  }
  if (settings_.threads < 1) settings_.threads = 1;
  error_code ec;
  auto address = asio::ip::make_address(settings_.listen, ec);
  if (ec) {
    error = "invalid listen address '" + settings_.listen + "'";
    return false;
  }
  tcp::endpoint endpoint(address, settings_.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + settings_.listen + ":" + std::to_string(settings_.port) + ": " + ec.message();
    return false;
  }
  boundPort_ = impl_->acceptor.local_endpoint().port();
  if (char* real = ::realpath(settings_.root.c_str(), nullptr)) {
    realRoot_ = real;
    std::free(real);
  }
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  for (int i = 0; i < settings_.threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  return true;
}

void HttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  error_code ec;
  impl_->acceptor.close(ec);
  queueReady_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> guard(queueMutex_);
  for (int fd : queue_) ::close(fd);
  queue_.clear();
}

void HttpServer::AcceptLoop() {
  int fd = impl_->acceptor.native_handle();
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 250);
    if (r <= 0) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard<std::mutex> guard(queueMutex_);
      queue_.push_back(client);
    }
    queueReady_.notify_one();
  }
}

namespace {

struct ConnectionContext {
  const ServerSettings& settings;
  PageCache& cache;
  AspApplication& application;
  const std::atomic<bool>& stopping;
  std::function<bool()> othersWaiting;
  const std::string& realRoot;  // the root with its links resolved, at start
};

void LogRequest(const std::string& remote, const std::string& method, const std::string& target,
                const std::string& protocol, int status, std::int64_t bytes,
                std::chrono::steady_clock::time_point start, const std::string& note) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::string line = LogTime() + " " + remote + " \"" + method + " " + target + " " + protocol + "\" " +
                     std::to_string(status) + " " + std::to_string(bytes) + " " + std::to_string(ms) + "ms";
  if (!note.empty()) line += " " + note;
  line += '\n';
  // One write per line, straight to the descriptor (stdout holds nothing
  // buffered: every other message is flushed as it is printed).
  std::lock_guard<std::mutex> guard(logMutex);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sends a short host-made answer and says whether the connection may stay.
bool SendSimple(TimedStream& stream, int code, const std::string& reason, const std::string& text, bool head,
                bool keepAlive, std::int64_t* bytes, const NameValues& extra = {}) {
  std::string body = SimplePage(code, reason, text);
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nServer: velkhost\r\nDate: " +
                    HttpDate(std::time(nullptr)) + "\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  for (auto& [n, v] : extra) out += n + ": " + v + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head) out += body;
  *bytes = head ? 0 : static_cast<std::int64_t>(body.size());
  return WriteAll(stream, out) && keepAlive;
}

bool ServeStatic(TimedStream& stream, const std::string& path, bool head, bool keepAlive, std::int64_t* bytes,
                 int* status) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    *status = 404;
    return SendSimple(stream, 404, "Not Found", "The file was not found.", head, keepAlive, bytes);
  }
  std::string out = "HTTP/1.1 200 OK\r\nServer: velkhost\r\nDate: " + HttpDate(std::time(nullptr)) +
                    "\r\nContent-Type: " + ContentTypeFor(path) + "\r\nContent-Length: " +
                    std::to_string(st.st_size) + "\r\nLast-Modified: " + HttpDate(st.st_mtime) +
                    (keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  *status = 200;
  bool ok = true;
  std::int64_t sent = 0;
  if (head || st.st_size == 0) {
    ok = WriteAll(stream, out);
  } else {
    // The head leaves with the first piece (a small file: the whole answer in one write).
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, kTransferPiece)));
    while (sent < st.st_size) {
      ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n <= 0) break;
      if (!WriteAll<2>(stream, {out, std::string_view(piece.data(), static_cast<std::size_t>(n))})) {
        ok = false;
        break;
      }
      out.clear();
      sent += n;
    }
    if (ok && !out.empty()) ok = WriteAll(stream, out);  // nothing could be read: the head alone
    if (sent < st.st_size) ok = false;  // the file shrank: the length sent is wrong, so close
  }
  ::close(fd);
  *bytes = sent;
  return ok && keepAlive;
}

// Reads and drops what is left of a body, when it is small; false when the
// connection cannot be kept.
bool DrainBody(TimedStream& stream, beast::flat_buffer& buffer, Parser& parser) {
  if (parser.is_done()) return true;
  if (parser.content_length() && *parser.content_length_remaining() > kMaxDrainBytes) return false;
  ParserBodyReader reader(stream, buffer, parser, false);
  std::vector<char> scratch(kTransferPiece);
  std::uint64_t dropped = 0;
  while (!parser.is_done() && dropped <= kMaxDrainBytes) {
    std::size_t n = reader.Read(scratch.data(), scratch.size());
    if (n == 0) break;
    dropped += n;
  }
  return parser.is_done() && !reader.Failed();
}

// Whether the file at sitePath (normalised: no "." or "..") stays inside the
// site. Without a link on the way from the resolved root it does; with one,
// the file's resolved path must lie under the resolved root.
bool InsideSite(const std::string& realRoot, const std::string& sitePath, const std::string& physical) {
  if (realRoot.empty()) return false;
  bool linked = realRoot == "/";  // no fast path for a site at the file system root
  for (std::size_t pos = 1; !linked && pos <= sitePath.size();) {
    std::size_t slash = sitePath.find('/', pos);
    if (slash == std::string::npos) slash = sitePath.size();
    struct stat ls {};
    if (::lstat((realRoot + sitePath.substr(0, slash)).c_str(), &ls) != 0) return false;
    linked = S_ISLNK(ls.st_mode);
    pos = slash + 1;
  }
  if (!linked) return true;
  char* realFile = ::realpath(physical.c_str(), nullptr);
  bool inside = realFile && std::string_view(realFile).starts_with(realRoot) && realFile[realRoot.size()] == '/';
  std::free(realFile);
  return inside;
}

// Serves one request; false when the connection must close afterwards.
bool ServeRequest(ConnectionContext& cx, TimedStream& stream, beast::flat_buffer& buffer, const std::string& remote,
                  std::uint16_t remotePort, const tcp::endpoint& local, bool firstRequest) {
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(cx.settings.maxHeaderBytes));
  parser.body_limit(cx.settings.maxBodyBytes);
  auto start = std::chrono::steady_clock::now();
  error_code ec;

  // Wait for the request to begin: a kept-alive connection yields its worker
  // when other connections are queued.
  if (buffer.size() == 0) {
    int idleMs = 0;
    int limitMs = (firstRequest ? cx.settings.ioTimeoutSeconds : cx.settings.keepAliveSeconds) * 1000;
    while (true) {
      if (cx.stopping) return false;
      pollfd p{stream.socket().native_handle(), POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r > 0) break;
      idleMs += 100;
      if (idleMs >= limitMs) return false;
      if (!firstRequest && idleMs >= kIdleYieldMilliseconds && cx.othersWaiting()) return false;
    }
  }
  stream.SetTimeout(cx.settings.ioTimeoutSeconds);
  http::read_header(stream, buffer, parser, ec);
  std::int64_t bytes = 0;
  if (ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || (ec == asio::error::timed_out && buffer.size() == 0)) {
      return false;
    }
    int code = 400;
    std::string reason = "Bad Request", text = "The request could not be parsed.";
    if (ec == http::error::header_limit) {
      code = 431;
      reason = "Request Header Fields Too Large";
      text = "The request headers are larger than " + std::to_string(cx.settings.maxHeaderBytes) + " bytes.";
    } else if (ec == http::error::body_limit) {
      code = 413;
      reason = "Payload Too Large";
      text = "The request body is larger than " + std::to_string(cx.settings.maxBodyBytes) + " bytes.";
    } else if (ec == asio::error::timed_out) {
      code = 408;
      reason = "Request Timeout";
      text = "The request headers did not arrive in time.";
    }
    SendSimple(stream, code, reason, text, false, false, &bytes);
    LogRequest(remote, "-", "-", "-", code, bytes, start, ec.message());
    return false;
  }

  auto& req = parser.get();
  std::string method(req.method_string());
  std::string target(req.target());
  std::string protocol = req.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
  bool head = req.method() == http::verb::head;
  bool keepAlive = parser.keep_alive();
  int status = 0;

  auto finish = [&](bool keep, const std::string& note) {
    LogRequest(remote, method, target, protocol, status, bytes, start, note);
    if (!keep) return false;
    return DrainBody(stream, buffer, parser);
  };
  auto simple = [&](int code, const std::string& reason, const std::string& text, bool keep,
                    const NameValues& extra = {}) {
    status = code;
    bool k = SendSimple(stream, code, reason, text, head, keep && keepAlive, &bytes, extra);
    return finish(k, "");
  };

  // The target: origin form only, a path that stays inside the site.
  if (target.empty() || target[0] != '/') return simple(400, "Bad Request", "The request target must be a path.", false);
  std::size_t qmark = target.find('?');
  std::string rawPath = target.substr(0, qmark);
  std::string query = qmark == std::string::npos ? std::string() : target.substr(qmark + 1);
  std::string decoded = UrlDecode(rawPath, false);
  std::string sitePath;
  if (decoded.find('\0') != std::string::npos || !NormalizeSitePath(decoded, sitePath)) {
    return simple(400, "Bad Request", "The path is not valid.", false);
  }
  std::string physical = cx.settings.root + (sitePath == "/" ? "" : sitePath);
  struct stat st {};
  if (stat(physical.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (rawPath.back() != '/') {
      std::string location = rawPath + "/" + (query.empty() ? "" : "?" + query);
      return simple(301, "Moved Permanently", "The folder is at " + location, true, {{"Location", location}});
    }
    bool found = false;
    for (const char* name : {"default.asp", "index.asp", "index.html", "index.htm", "default.htm"}) {
      std::string candidate = physical + "/" + name;
      struct stat cs {};
      if (stat(candidate.c_str(), &cs) == 0 && S_ISREG(cs.st_mode)) {
        physical = candidate;
        sitePath = (sitePath == "/" ? "" : sitePath) + "/" + name;
        st = cs;
        found = true;
        break;
      }
    }
    if (!found) return simple(404, "Not Found", "The folder has no default page.", true);
  } else if (stat(physical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return simple(404, "Not Found", "The file was not found.", true);
  }
  // Links may not lead out of the site.
  if (!InsideSite(cx.realRoot, sitePath, physical)) return simple(404, "Not Found", "The file was not found.", true);

  // Includes and the application file hold page source: never sent as files.
  if (EndsWithNoCase(sitePath, ".inc") || EndsWithNoCase(sitePath, ".asa")) {
    return simple(404, "Not Found", "The file was not found.", true);
  }
  if (!EndsWithNoCase(sitePath, ".asp")) {
    if (req.method() != http::verb::get && !head) {
      return simple(405, "Method Not Allowed", "Static files answer GET and HEAD only.", true, {{"Allow", "GET, HEAD"}});
    }
    bool keep = ServeStatic(stream, physical, head, keepAlive, &bytes, &status);
    return finish(keep, "");
  }

  // A page.
  CompileError compileError;
  auto page = cx.cache.Get(sitePath, compileError);

  RequestInfo info;
  info.method = method;
  info.target = target;
  info.path = sitePath;
  info.query = query;
  info.protocol = protocol;
  for (auto& field : req) {
    info.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    info.rawHeaders += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
  }
  info.remoteAddress = remote;
  info.remotePort = remotePort;
  info.localAddress = local.address().to_string();
  info.localPort = local.port();
  info.physicalPath = physical;
  info.siteRoot = cx.settings.root;

  bool expectContinue = false;
  {
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && EqualsNoCase(std::string(expect->value()), "100-continue") && req.version() == 11) {
      expectContinue = true;
    }
  }
  std::unique_ptr<BodyReader> body;
  ParserBodyReader* streamReader = nullptr;
  if (parser.chunked()) {
    // The length must be known before the page runs: spool to an unnamed file.
    std::FILE* spool = std::tmpfile();
    if (!spool) return simple(500, "Internal Server Error", "No room for the request body.", false);
    ParserBodyReader reader(stream, buffer, parser, expectContinue);
    std::vector<char> piece(kTransferPiece);
    std::int64_t total = 0;
    while (!parser.is_done()) {
      std::size_t n = reader.Read(piece.data(), piece.size());
      if (n > 0 && std::fwrite(piece.data(), 1, n, spool) != n) {
        std::fclose(spool);
        return simple(500, "Internal Server Error", "No room for the request body.", false);
      }
      total += static_cast<std::int64_t>(n);
      if (reader.Failed() || (n == 0 && !parser.is_done())) break;
    }
    if (!parser.is_done()) {
      std::fclose(spool);
      if (reader.Error() == http::error::body_limit) {
        return simple(413, "Payload Too Large",
                      "The request body is larger than " + std::to_string(cx.settings.maxBodyBytes) + " bytes.", false);
      }
      if (reader.Error() == http::error::bad_chunk || reader.Error() == http::error::bad_chunk_extension) {
        return simple(400, "Bad Request", "The chunked body is malformed.", false);
      }
      status = 0;
      return finish(false, "client left during the body");
    }
    std::rewind(spool);
    info.totalBytes = total;
    body = std::make_unique<FileBodyReader>(spool);
  } else {
    info.totalBytes = parser.content_length() ? static_cast<std::int64_t>(*parser.content_length()) : 0;
    auto reader = std::make_unique<ParserBodyReader>(stream, buffer, parser, expectContinue && info.totalBytes > 0);
    streamReader = reader.get();
    body = std::move(reader);
  }

  SocketChannel channel(stream, head, req.version() == 11, keepAlive);
  AspResponse response(channel);
  response.SetBufferLimit(cx.settings.responseBufferLimit);
  AspRequest request(std::move(info), std::move(body));
  std::string note;
  if (!page) {
    ReportCompileError(response, compileError);
    note = "compile error " + compileError.file + ":" + std::to_string(compileError.line) + " " + compileError.message;
  } else {
    PageSettings ps;
    ps.siteRoot = cx.settings.root;
    ps.scriptTimeout = cx.settings.scriptTimeout;
    PageOutcome outcome = RunPage(*page, request, response, cx.application, ps);
    if (outcome.kind == PageOutcome::Kind::kScriptError || outcome.kind == PageOutcome::Kind::kTimeout ||
        outcome.kind == PageOutcome::Kind::kCompileError) {
      note = "error " + outcome.file + ":" + std::to_string(outcome.line) + " " + outcome.message;
    }
  }
  status = channel.status();
  bytes = channel.written();
  bool keep = channel.keepAlive();
  if (streamReader && streamReader->Failed()) keep = false;
  return finish(keep, note);
}

void ServeConnection(ConnectionContext& cx, int fd) {
  asio::io_context io;
  error_code ec;
  tcp::socket socket(io);
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
  }
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);  // TimedStream waits itself, with its time-outs
  if (ec) {
    socket.close(ec);
    return;
  }
  auto remoteEp = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string("-") : remoteEp.address().to_string();
  std::uint16_t remotePort = ec ? 0 : remoteEp.port();
  auto local = socket.local_endpoint(ec);
  TimedStream stream(socket, cx.stopping);
  beast::flat_buffer buffer;
  bool first = true;
  while (ServeRequest(cx, stream, buffer, remote, remotePort, local, first)) first = false;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

void HttpServer::WorkerLoop() {
  // Objects are apartment-threaded: each worker is its own apartment.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ConnectionContext cx{settings_, cache_, application_, stopping_, [this] {
                         std::lock_guard<std::mutex> guard(queueMutex_);
                         return !queue_.empty();
                       },
                       realRoot_};
  while (true) {
    int fd = -1;
    {
      std::unique_lock<std::mutex> guard(queueMutex_);
      queueReady_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      fd = queue_.front();
      queue_.pop_front();
    }
    try {
      ServeConnection(cx, fd);
    } catch (const std::exception& e) {
      // Out of memory or a fault in one connection ends that connection only.
      std::lock_guard<std::mutex> guard(logMutex);
      std::fprintf(stdout, "%s connection dropped: %s\n", LogTime().c_str(), e.what());
      std::fflush(stdout);
    }
  }
  CoUninitialize();
}

}  // namespace velk::asp
