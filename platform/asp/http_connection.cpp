// The connection side of the ASP host's HTTP server: writes on the timed
// socket stream, the request body pulled through the parser, host-made
// answers and the request log.
#include "platform/asp/http_connection.h"

#include <unistd.h>

#include <cstdio>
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

bool SendSimple(TimedStream& stream, int code, const std::string& reason, const std::string& text, bool head,
                bool keepAlive, std::int64_t* bytes, const NameValues& extra) {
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
