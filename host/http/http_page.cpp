// .asp pages: the request body (pulled from the socket as the page reads it;
// a chunked one has no length until its end, see kUnknownLength), the
// response channel that frames what the page writes, and the page run.
#include "host/http/http_connection.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

#include "platform/asp/text_codec.h"
#include "platform/win32/memory_trim.h"

namespace velk::asp {

PageSettings MakePageSettings(const ServerSettings& settings, PageCache& cache) {
  PageSettings ps;
  ps.siteRoot = settings.root;
  ps.scriptTimeout = settings.scriptTimeout;
  ps.codePage = settings.codePage;
  ps.errorPage = settings.errorPage;
  ps.parentPaths = settings.parentPaths;
  ps.detailedErrors = settings.detailedErrors;
  ps.loadPage = [&cache](const std::string& path, CompileError& error) { return cache.Get(path, error); };
  return ps;
}

}  // namespace velk::asp

namespace velk::asp::httpd {
namespace {

int StatusCode(std::string_view status) {
  int code = 0;
  for (std::size_t i = 0; i < 3 && i < status.size(); ++i) code = code * 10 + (status[i] - '0');
  return code;
}

// The response side of one request on the connection. The head is kept until
// the first body bytes, an empty SendBody (Response.Flush pushes the head out
// with one) or Finish, and leaves in the same write as they do.
class SocketChannel : public ResponseChannel {
 public:
  SocketChannel(TimedStream& stream, bool head, bool http11, bool keepAlive, const ParserBodyReader* body,
                std::uint64_t maxBodyBytes)
      : stream_(stream), body_(body), maxBodyBytes_(maxBodyBytes), head_(head), http11_(http11), keepAlive_(keepAlive) {}

  bool SendHead(const ResponseHead& h) override {
    status_ = StatusCode(h.status);
    // Built in one string, appended in place (room for the usual head and
    // the Connection line that ends it).
    std::string& out = pendingHead_;
    out.clear();
    out.reserve(256);
    out.append(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ").append(h.status).append("\r\nServer: velkhost\r\nDate: ");
    out.append(HttpDate(std::time(nullptr))).append("\r\n");
    for (auto& [n, v] : h.headers) {
      if (EqualsNoCase(n, "Connection")) {
        if (EqualsNoCase(v, "close")) keepAlive_ = false;
        continue;
      }
      if (EqualsNoCase(n, "Transfer-Encoding")) continue;  // framing is the host's
      out.append(n).append(": ").append(v).append("\r\n");
    }
    if (h.contentLength) {
      declared_ = *h.contentLength;
      char digits[24];
      char* end = std::to_chars(digits, digits + sizeof digits, *h.contentLength).ptr;
      out.append("Content-Length: ").append(digits, end).append("\r\n");
    } else if (http11_) {
      chunked_ = true;
      out.append("Transfer-Encoding: chunked\r\n");
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
    return true;  // the Connection line is added when the head leaves
  }

  bool SendBody(std::string_view bytes) override {
    if (broken_) return false;
    if (Refused()) return true;
    if (head_ || bytes.empty()) return SendPendingHead();
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      if (!WriteAll<4>(stream_, {Head(), size, bytes, "\r\n"})) return Broken();
    } else {
      if (declared_ >= 0) {
        std::int64_t room = declared_ - written_;
        if (room <= 0) return SendPendingHead();  // past the length the page declared: not sent
        if (static_cast<std::int64_t>(bytes.size()) > room) bytes = bytes.substr(0, static_cast<std::size_t>(room));
      }
      if (!WriteAll<2>(stream_, {Head(), bytes})) return Broken();
    }
    pendingHead_.clear();
    written_ += static_cast<std::int64_t>(bytes.size());
    return true;
  }

  bool Finish() override {
    if (broken_) return false;
    if (Refused()) return true;
    if (chunked_ && !head_) {
      if (!WriteAll<2>(stream_, {Head(), "0\r\n\r\n"})) return Broken();
      pendingHead_.clear();
    } else if (!SendPendingHead()) {
      return false;
    }
    // A body shorter than its declared length leaves the client waiting for the rest.
    if (!head_ && declared_ >= 0 && written_ < declared_) keepAlive_ = false;
    return true;
  }

  bool IsConnected() override { return !broken_ && !stream_.PeerClosed(); }

  bool CanSendFile() override { return true; }

  // The file's bytes go with sendfile, framed as SendBody frames bytes.
  bool SendFile(int fd, std::int64_t offset, std::int64_t length, std::int64_t* sent) override {
    *sent = 0;
    if (broken_) return false;
    if (Refused()) return true;
    if (head_ || length <= 0) return SendPendingHead();
    if (!chunked_ && declared_ >= 0) {
      const std::int64_t room = declared_ - written_;
      if (room <= 0) return SendPendingHead();  // past the length the page declared: not sent
      length = std::min(length, room);
    }
    std::string lead(Head());
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(length));
      lead += size;
    }
    if (!lead.empty() && !WriteAll(stream_, lead)) return Broken();
    pendingHead_.clear();
    error_code ec;
    const std::size_t n = stream_.send_file(fd, static_cast<off_t>(offset), static_cast<std::size_t>(length), ec);
    written_ += static_cast<std::int64_t>(n);
    *sent = static_cast<std::int64_t>(n);
    // Short (the client went away, or the file shrank): the framing is off,
    // the connection ends.
    if (n < static_cast<std::size_t>(length)) return Broken();
    if (chunked_ && !WriteAll(stream_, "\r\n")) return Broken();
    return true;
  }

  int status() const { return status_; }
  std::int64_t written() const { return written_; }
  bool keepAlive() const { return keepAlive_ && !broken_; }

 private:
  bool Broken() {
    broken_ = true;
    keepAlive_ = false;
    return false;
  }

  // A chunked body that broke the limit or the chunk rules while the page
  // read it is answered as the host answers such a body up front (413, 400),
  // in place of the page's answer while none of it has left; the connection
  // closes. True once refused: the page's bytes are dropped.
  bool Refused() {
    if (refused_) return true;
    if (pendingHead_.empty() || !body_ || !body_->Failed()) return false;
    const error_code e = body_->Error();
    int code = 0;
    std::string reason, text;
    if (e == http::error::body_limit) {
      code = 413;
      reason = "Payload Too Large";
      text = "The request body is larger than " + std::to_string(maxBodyBytes_) + " bytes.";
    } else if (e == http::error::bad_chunk || e == http::error::bad_chunk_extension) {
      code = 400;
      reason = "Bad Request";
      text = "The chunked body is malformed.";
    } else {
      return false;
    }
    refused_ = true;
    keepAlive_ = false;
    status_ = code;
    pendingHead_.clear();
    written_ = 0;
    SendSimple(stream_, code, reason, text, head_, false, &written_);  // the connection closes either way
    return true;
  }

  // The head still to send, ended by its Connection line: decided as it
  // leaves, so a body the client stopped sending while the page ran (the
  // connection cannot carry another request then) says close.
  std::string_view Head() {
    if (pendingHead_.empty()) return {};
    if (body_ && body_->Failed()) keepAlive_ = false;
    pendingHead_ += keepAlive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return pendingHead_;
  }

  bool SendPendingHead() {
    if (pendingHead_.empty()) return true;
    if (!WriteAll(stream_, Head())) return Broken();
    pendingHead_.clear();
    return true;
  }

  TimedStream& stream_;
  const ParserBodyReader* body_;  // the request body the page reads, if it streams from the socket
  std::uint64_t maxBodyBytes_;
  bool refused_ = false;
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

}  // namespace

bool ServePage(ConnectionContext& cx, RequestAnswer& answer, RequestInfo info, const std::string& sitePath,
               long long pageStamp) {
  TimedStream& stream = answer.stream;
  beast::flat_buffer& buffer = answer.buffer;
  Parser& parser = answer.parser;
  auto& req = parser.get();
  bool head = answer.head;
  bool keepAlive = answer.keepAlive;
  bool expectContinue = false;
  {
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && EqualsNoCase(std::string(expect->value()), "100-continue") && req.version() == 11) {
      expectContinue = true;
    }
  }
  // A chunked body streams to the page like any other; its length is known
  // when the page has read it, or once TotalBytes (or Form) asks for it.
  const bool chunked = parser.chunked();
  info.totalBytes =
      chunked ? kUnknownLength : parser.content_length() ? static_cast<std::int64_t>(*parser.content_length()) : 0;
  auto reader =
      std::make_unique<ParserBodyReader>(stream, buffer, parser, expectContinue && (chunked || info.totalBytes > 0),
                                         answer.continueSent);
  ParserBodyReader* streamReader = reader.get();
  std::unique_ptr<BodyReader> body = std::move(reader);
  // As IIS: a client that waits for the go-ahead gets it once the request is
  // taken for a page, not when the page first reads, so that the body is on
  // its way while the page is made ready.
  streamReader->Continue();
  CompileError compileError;
  auto page = cx.cache.Get(sitePath, compileError, pageStamp);

  SocketChannel channel(stream, head, req.version() == 11, keepAlive, streamReader, cx.settings.maxBodyBytes);
  AspResponse response(channel);
  response.SetBufferLimit(cx.settings.responseBufferLimit);
  AspRequest request(std::move(info), std::move(body));
  std::string note;
  PageSettings ps = MakePageSettings(cx.settings, cx.cache);
  ps.hostStopping = &cx.stopping;
  if (!page) {
    ReportCompileError(response, compileError, request, cx.application, ps);
    note = "compile error " + compileError.file + ":" + std::to_string(compileError.line) + " " + compileError.message;
  } else {
    PageOutcome outcome = RunPage(*page, request, response, cx.application, ps);
    if (outcome.kind == PageOutcome::Kind::kScriptError || outcome.kind == PageOutcome::Kind::kTimeout ||
        outcome.kind == PageOutcome::Kind::kCompileError) {
      note = "error " + outcome.file + ":" + std::to_string(outcome.line) + " " + outcome.message;
    }
  }
  // The body's bytes received ahead of the page and not taken go back to
  // the connection, for the drain below.
  if (streamReader) streamReader->EndReadAhead();
  answer.status = channel.status();
  answer.bytes = channel.written();
  bool keep = channel.keepAlive();
  if (streamReader && streamReader->Failed()) keep = false;
  const bool finished = answer.Finish(keep, note);
  // A page that made much (a large JSON tree, say) hands it back now that
  // it is freed and answered, rather than leaving it with this worker.
  TrimMemoryIfRequested();
  return finished;
}

}  // namespace velk::asp::httpd
