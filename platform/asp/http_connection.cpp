// The connection side of the ASP host's HTTP server: writes on the timed
// socket stream, the request body pulled through the parser, host-made
// answers and the request log.
#include "platform/asp/http_connection.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/asp/text_codec.h"

namespace velk::asp::httpd {
namespace {

std::string SimplePage(int code, const std::string& reason, const std::string& text) {
  return "<html><head><title>" + std::to_string(code) + " " + reason + "</title></head><body><h1>" +
         std::to_string(code) + " " + reason + "</h1><p>" + HtmlEncode(text) + "</p></body></html>\r\n";
}

}  // namespace

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

bool WriteAll(TimedStream& stream, std::string_view data) {
  error_code ec;
  asio::write(stream, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

std::string LogTime() {
  // Formatted once a second per thread: every request's line starts with it.
  thread_local std::time_t lastTime = 0;
  thread_local std::string lastText;  // empty until formatted
  std::time_t t = std::time(nullptr);
  if (t == lastTime && !lastText.empty()) return lastText;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  lastTime = t;
  lastText = buf;
  return lastText;
}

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
  std::lock_guard<std::mutex> guard(LogMutex());
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LogServer(const std::string& text) {
  std::string line = LogTime() + " " + text + "\n";
  std::lock_guard<std::mutex> guard(LogMutex());
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::string SimpleAnswer(int code, const std::string& reason, const std::string& text, bool head, bool keepAlive,
                         const NameValues& extra) {
  std::string body = SimplePage(code, reason, text);
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nServer: velkhost\r\nDate: " +
                    HttpDate(std::time(nullptr)) + "\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  for (auto& [n, v] : extra) out += n + ": " + v + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head) out += body;
  return out;
}

bool SendSimple(TimedStream& stream, int code, const std::string& reason, const std::string& text, bool head,
                bool keepAlive, std::int64_t* bytes, const NameValues& extra) {
  std::string out = SimpleAnswer(code, reason, text, head, keepAlive, extra);
  *bytes = head ? 0 : static_cast<std::int64_t>(out.size() - out.find("\r\n\r\n") - 4);
  return WriteAll(stream, out) && keepAlive;
}

std::size_t ParserBodyReader::ReadCounted(void* dst, std::size_t size) {
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, parser_.BodyLeft()));
  if (buffer_.size() == 0) {
    error_code ec;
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
  // Beast sizes each read from the buffer's free room: make it a large one.
  if (buffer_.capacity() < kBodyReadPiece) buffer_.reserve(kBodyReadPiece);
  while (true) {
    parser_.get().body().data = dst;
    parser_.get().body().size = size;
    parser_.get().body().more = true;
    error_code ec;
    http::read_some(stream_, buffer_, parser_, ec);
    std::size_t got = size - parser_.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      Fail(ec);
      return got;
    }
    if (got > 0 || parser_.is_done()) return got;
  }
}

std::size_t ParserBodyReader::Fail(error_code ec) {
  failed_ = true;
  error_ = ec ? ec : asio::error::eof;
  return 0;
}

bool DrainBody(TimedStream& stream, beast::flat_buffer& buffer, Parser& parser) {
  if (parser.BodyDone()) return true;
  if (parser.BodyLeft() > kMaxDrainBytes) return false;
  ParserBodyReader reader(stream, buffer, parser, false);
  std::vector<char> scratch(kTransferPiece);
  std::uint64_t dropped = 0;
  while (!parser.BodyDone() && dropped <= kMaxDrainBytes) {
    std::size_t n = reader.Read(scratch.data(), scratch.size());
    if (n == 0) break;
    dropped += n;
  }
  return parser.BodyDone() && !reader.Failed();
}

bool RequestAnswer::Finish(bool keep, const std::string& note) {
  LogRequest(remote, method, target, protocol, status, bytes, start, note);
  if (!keep) return false;
  return DrainBody(stream, buffer, parser);
}

bool RequestAnswer::Simple(int code, const std::string& reason, const std::string& text, bool keep,
                           const NameValues& extra) {
  status = code;
  bool k = SendSimple(stream, code, reason, text, head, keep && keepAlive, &bytes, extra);
  return Finish(k, "");
}

}  // namespace velk::asp::httpd
