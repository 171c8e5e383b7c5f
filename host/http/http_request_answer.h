// RequestAnswer, the request log and host-made answers; pages.
#pragma once

#include "host/http/http_connection_state.h"

namespace velk::asp {
namespace httpd {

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
  std::size_t continueSent = 0;  // of kContinueAnswer, by the event loop (Connection::continueSent)

  // Logs the request; with keep, drops what is left of a small body and says
  // whether the connection may serve another request.
  bool Finish(bool keep, const std::string& note);
  // A short host-made answer, then Finish.
  bool Simple(int code, const std::string& reason, const std::string& text, bool keep, const NameValues& extra = {});
};

// The one lock of the request log on stdout.
std::mutex& LogMutex();
const std::string& LogTime();  // the thread's text of the current second
// A line of the server's own (not a request) in the same log.
void LogServer(const std::string& text);
void LogRequest(const std::string& remote, const std::string& method, const std::string& target,
                const std::string& protocol, int status, std::int64_t bytes,
                std::chrono::steady_clock::time_point start, const std::string& note);
// A short host-made answer, head and body.
std::string SimpleAnswer(int code, const std::string& reason, const std::string& text, bool head, bool keepAlive,
                         const NameValues& extra = {});
// Sends a short host-made answer and says whether the connection may stay.
bool SendSimple(TimedStream& stream, int code, const std::string& reason, const std::string& text, bool head,
                bool keepAlive, std::int64_t* bytes, const NameValues& extra = {});
// Whether the connection can be kept after an answer given before the body
// was read to its end: what is left of it the event loop drops, at the
// client's pace and without a worker (HttpServer::Impl::DropBody).
bool BodyCanBeDropped(const Parser& parser);

// Pages (http_page.cpp): runs the page for a request whose info is filled in
// but for its body; false when the connection must close afterwards.
// pageStamp: the page file's stamp as the request's look-up found it (PageCache::StampOf).
bool ServePage(ConnectionContext& cx, RequestAnswer& answer, RequestInfo info, const std::string& sitePath,
               long long pageStamp);

}  // namespace httpd
}  // namespace velk::asp
