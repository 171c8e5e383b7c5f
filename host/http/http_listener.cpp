// The event loops of the ASP host's HTTP server: accepting connections within
// the connection limits, pausing when the process runs out of descriptors,
// waiting for each request's first byte (keep-alive idle time) and then for
// its complete head (head time limit), and handing complete requests to the
// page workers. Nothing here waits: a slow or idle client costs a socket and
// about two kilobytes, never a worker.
//
// Several loops share the connections, so that one loop's thread does not
// bound the requests a second the workers can take. The first loop accepts
// and gives each new connection to the loops in turn; a connection's handlers
// all run on its own loop. The connection limits count all loops together.
#include "host/http/http_connection.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

namespace velk::asp {

using namespace httpd;

namespace {

// Whether a head read ended because the client left (nothing to answer).
bool ClientLeft(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

// A short answer on a connection about to close: sent only when the socket
// takes it at once (it is a few hundred bytes on an idle socket), so the
// event loop never waits for a client.
void SendNow(tcp::socket& socket, const std::string& answer) {
  (void)::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// One loop for two processors this process may use, two to four: a loop
// answers kept static files itself and hands the rest to the workers.
// Measured on 8 processors with 8 and 256 keep-alive clients, four loops
// answered 10-20 % more static requests a second than two, at about the same
// CPU per request; eight, one per client at 8 clients, cost a thread wake-up
// per request.
int EventLoopCount() {
  int processors = 1;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  return std::clamp(processors / 2, 2, 4);
}

std::vector<std::unique_ptr<EventLoop>> MakeLoops(int count) {
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (int i = 0; i < count; ++i) loops.push_back(std::make_unique<EventLoop>());
  return loops;
}

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HttpServer::Impl::Impl(const ServerSettings& settings, const std::atomic<bool>& stopping)
    : settings_(settings),
      stopping_(stopping),
      loops_(MakeLoops(EventLoopCount())),
      acceptor_(loops_[0]->io),
      acceptRetry_(loops_[0]->io) {}

void HttpServer::Impl::Recall(bool all) {
  std::uint64_t one = 1;
  while (!waitingOnConnections_.empty()) {
    (void)!::write(waitingOnConnections_.front(), &one, sizeof one);
    waitingOnConnections_.pop_front();
    if (!all) return;
  }
}

Status HttpServer::Impl::Listen(const std::string& address, std::uint16_t port, std::uint16_t& bound) {
  error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Status::Error(ERROR_INVALID_PARAMETER, Utf8ToUtf16("invalid listen address '" + address + "'"));
  tcp::endpoint endpoint(ip, port);
  protocol_ = endpoint.protocol();
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  // Passed on to the accepted sockets, where the kernel does so (Accepted).
  if (!ec) {
    error_code noDelay;
    acceptor_.set_option(tcp::no_delay(true), noDelay);
    if (noDelay) noDelay_ = NoDelay::kSetEach;
  }
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    tcp::endpoint local = acceptor_.local_endpoint(ec);
    bound = local.port();
    if (!ec && !local.address().is_unspecified()) boundLocal_ = local;
  }
  // The accepts are tried when the socket is ready, and must not wait.
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) {
    DWORD code = ec.category() == boost::system::system_category() ? WsaFromErrno(ec.value()) : ERROR_INVALID_PARAMETER;
    return Status::Error(code, Utf8ToUtf16("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                           ec.message()));
  }
  return Status::Ok();
}

void HttpServer::Impl::Run(int rootFd, SiteWatch* watch) {
  rootFd_ = rootFd;
  watch_ = watch;
  StartAccept();
  for (auto& owned : loops_) {
    EventLoop& loop = *owned;
    loop.thread = std::thread([&loop] {
      // Runs until Join stops it, with or without connections.
      auto work = asio::make_work_guard(loop.io);
      while (true) {
        try {
          loop.io.run();
          return;
        } catch (const std::exception& e) {
          // Out of memory in one handler: that connection is lost, the loop goes on.
          LogServer(std::string("event loop: ") + e.what());
        }
      }
    });
  }
}

void HttpServer::Impl::Shutdown() {
  asio::post(loops_[0]->io, [this] {
    error_code ec;
    acceptor_.close(ec);
    acceptRetry_.cancel();
  });
  for (auto& owned : loops_) {
    EventLoop& loop = *owned;
    asio::post(loop.io, [this, &loop] {
      // Idle connections end now; a connection with a worker ends when the
      // worker gives it back (Done), which sees the server stopping.
      std::vector<Connection*> idle;
      for (Connection* c : loop.open)
        if (c->idle) idle.push_back(c);
      for (Connection* c : idle) Close(*c);
    });
  }
  std::vector<IdleWorker*> idle;
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    Recall(true);
    idle.swap(idleWorkers_);
  }
  for (IdleWorker* worker : idle) worker->Wake();
}

void HttpServer::Impl::Join() {
  // The workers are gone: close what is left, let the cancelled operations
  // finish (their handlers are queued by the close, before the stop), stop.
  for (auto& owned : loops_) {
    EventLoop& loop = *owned;
    asio::post(loop.io, [this, &loop] {
      std::vector<Connection*> left(loop.open.begin(), loop.open.end());
      for (Connection* c : left) Close(*c);
      asio::post(loop.io, [&loop] { loop.io.stop(); });
    });
  }
  for (auto& loop : loops_)
    if (loop->thread.joinable()) loop->thread.join();
  std::lock_guard<std::mutex> guard(queueMutex_);
  queue_.clear();
  queued_.store(0, std::memory_order_relaxed);
}

bool HttpServer::Impl::RoomForAnother() const {
  if (openCount_ < std::max(settings_.maxConnections, 1)) return true;
  for (auto& loop : loops_)
    if (loop->idleCount > 0) return true;
  return false;
}

bool HttpServer::Impl::MakeRoom() {
  ConnectionPtr longest;
  std::int64_t since = 0;
  for (auto& loop : loops_) {
    if (loop->idleCount == 0) continue;
    std::lock_guard<std::mutex> guard(loop->openMutex);
    for (Connection* c : loop->open) {
      std::int64_t at = c->idleSince.load(std::memory_order_relaxed);
      if (at != 0 && (!longest || at < since)) {
        if (ConnectionPtr held = c->weak_from_this().lock()) {
          longest = std::move(held);
          since = at;
        }
      }
    }
  }
  if (!longest) return false;
  // Closed on its own loop, unless a request has come on it meanwhile.
  asio::post(longest->loop.io, [this, longest, since] {
    if (longest->idleSince.load(std::memory_order_relaxed) == since) Close(*longest);
  });
  return true;
}

void HttpServer::Impl::RoomMade() {
  // Paired with StartAccept's: either it sees the room made, or this sees
  // it waiting.
  if (waitingForRoom_.load() && waitingForRoom_.exchange(false)) {
    asio::post(loops_[0]->io, [this] { StartAccept(); });
  }
}

void HttpServer::Impl::StartAccept() {
  if (accepting_ || stopping_ || !acceptor_.is_open()) return;
  if (!RoomForAnother()) {
    waitingForRoom_ = true;
    if (!RoomForAnother()) return;  // the loop that makes room calls back (RoomMade)
    waitingForRoom_ = false;
  }
  accepting_ = true;
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) { AcceptReady(ec); });
}

void HttpServer::Impl::AcceptReady(const error_code& waited) {
  accepting_ = false;
  if (stopping_ || waited == asio::error::operation_aborted) return;
  // The waiting connections, as many as there is room for (a few at a time,
  // so the loop's own connections are not held up by a burst).
  constexpr int kAcceptsPerWake = 16;
  for (int i = 0; i < kAcceptsPerWake && !waited && RoomForAnother() && !stopping_; ++i) {
    sockaddr_storage peer{};
    socklen_t peerBytes = sizeof peer;
    // Non-blocking from the start: the loop's reads must not wait, and the
    // workers' TimedStream waits itself, with its time-outs.
    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerBytes,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      Accepted(fd, peer, peerBytes);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    // The connection went before it was taken, or the network failed it:
    // the next one may be fine.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT ||
        error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH) {
      continue;
    }
    // Without descriptors the waiting connection stays in the backlog and
    // every accept fails at once: wait a little instead of spinning, and say
    // so once, not on every attempt.
    if (OutOfDescriptors(error) && !outOfDescriptors_) {
      outOfDescriptors_ = true;
      LogServer("accepting paused: no descriptors left (" + std::string(std::strerror(error)) + ")");
    }
    accepting_ = true;
    acceptRetry_.expires_after(kAcceptRetryDelay);
    acceptRetry_.async_wait([this](const error_code& ec) {
      accepting_ = false;
      if (!ec) StartAccept();
    });
    return;
  }
  StartAccept();
}

EventLoop& HttpServer::Impl::LoopForNext() {
  // The loop with the fewest connections, this (the accepting) one on a tie:
  // a lone client is then served without waking a second loop, and many are
  // spread evenly.
  EventLoop* least = loops_[0].get();
  int fewest = least->assigned.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < loops_.size() && fewest > 0; ++i) {
    const int count = loops_[i]->assigned.load(std::memory_order_relaxed);
    if (count < fewest) {
      fewest = count;
      least = loops_[i].get();
    }
  }
  return *least;
}

void HttpServer::Impl::Accepted(int fd, const sockaddr_storage& peer, socklen_t peerBytes) {
  if (outOfDescriptors_) {
    outOfDescriptors_ = false;
    LogServer("accepting again");
  }
  // The client's address came with the accept.
  tcp::endpoint remote;
  if (peerBytes <= remote.capacity()) {
    std::memcpy(remote.data(), &peer, peerBytes);
    remote.resize(peerBytes);
  }
  const std::string address = remote.address().to_string();
  EventLoop& loop = LoopForNext();
  // The socket closes with its object on every path that does not keep it.
  tcp::socket socket(loop.io);
  error_code ignored;
  socket.assign(protocol_, fd, ignored);
  if (ignored) {
    ::close(fd);
    return;
  }
  bool refused;
  {
    std::lock_guard<std::mutex> guard(addressMutex_);
    int& counted = perAddress_[address];
    refused = counted >= settings_.maxConnectionsPerAddress;
    if (!refused) ++counted;  // given back by Close
  }
  if (refused) {
    SendNow(socket, SimpleAnswer(503, "Service Unavailable", "Too many connections from this address.", false, false));
    // Logged at most once a second, with the count since the last line.
    ++refusedSinceLog_;
    auto now = std::chrono::steady_clock::now();
    if (now - lastRefusalLog_ >= std::chrono::seconds(1)) {
      LogServer("refused " + std::to_string(refusedSinceLog_) + " connection(s) over the limit of " +
                std::to_string(settings_.maxConnectionsPerAddress) + " per address, the last from " + address);
      lastRefusalLog_ = now;
      refusedSinceLog_ = 0;
    }
    return;
  }
  // At the total, the longest-idle connection makes room.
  if (openCount_ >= std::max(settings_.maxConnections, 1)) MakeRoom();
  ++openCount_;
  ++loop.assigned;  // given back by Close
  auto c = std::make_shared<Connection>(std::move(socket), loop);
  c->remote = address;
  c->remotePort = remote.port();
  c->local = boundLocal_ ? *boundLocal_ : c->socket.local_endpoint(ignored);
  c->localAddress = c->local.address().to_string();
  // Answers leave in pieces: none may wait for the last one's acknowledgement.
  if (noDelay_ == NoDelay::kUnknown) {
    tcp::no_delay got;
    c->socket.get_option(got, ignored);
    noDelay_ = !ignored && got.value() ? NoDelay::kInherited : NoDelay::kSetEach;
  }
  if (noDelay_ == NoDelay::kSetEach) c->socket.set_option(tcp::no_delay(true), ignored);
  auto begin = [this, c] {
    {
      std::lock_guard<std::mutex> guard(c->loop.openMutex);
      c->loop.open.insert(c.get());
    }
    FirstRequest(c);
  };
  // On this loop at once; another loop's from its own thread.
  if (&loop == loops_[0].get()) return begin();
  asio::post(loop.io, std::move(begin));
}

void HttpServer::Impl::SetIdle(Connection& c, bool idle) {
  if (c.idle == idle) return;
  c.idle = idle;
  if (idle) {
    c.idleSince.store(SteadyNs(), std::memory_order_relaxed);
    ++c.loop.idleCount;
    RoomMade();  // an idle connection can make room
  } else {
    c.idleSince.store(0, std::memory_order_relaxed);
    --c.loop.idleCount;
  }
}

void HttpServer::Impl::LimitWait(const ConnectionPtr& c, int seconds, short events) {
  // The wait's handler moves the phase on, so a timer that fires late (its
  // handler already queued) cannot cut the next wait short. The timer is not
  // cancelled when a wait ends: it stays set, and when it fires for a wait
  // that has ended or whose limit lies later, it is set again only if a wait
  // is still limited. A request thus costs no timer operation of its own
  // while the next limit ends no earlier than the one already set.
  c->limitedPhase = ++c->phase;
  c->waitEvents = events;
  c->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (!c->timerSet || c->timerAt > c->deadline) SetTimer(c);
}

void HttpServer::Impl::SetTimer(const ConnectionPtr& c) {
  unsigned generation = ++c->timerGeneration;
  c->timerSet = true;
  c->timerAt = c->deadline;
  c->timer.expires_at(c->deadline);  // a wait set before ends with operation_aborted
  c->timer.async_wait([this, c, generation](const error_code& ec) {
    // Cancelled (Close), or set again since: that setting is in charge.
    if (ec || c->timerGeneration != generation) return;
    c->timerSet = false;
    if (!c->open || c->phase != c->limitedPhase) return;  // the limited wait has ended
    auto now = std::chrono::steady_clock::now();
    if (now < c->deadline) return SetTimer(c);
    // A socket ready for what the wait waits for means the client has done
    // its part, and only this loop, held up, has not seen it yet: the wait
    // ends as the client's, not as a time-out.
    pollfd ready{c->fd, c->waitEvents, 0};
    if (c->waitEvents != 0 && ::poll(&ready, 1, 0) > 0) {
      c->deadline = now + kReadyGrace;
      return SetTimer(c);
    }
    c->timedOut = true;
    error_code ignored;
    c->socket.cancel(ignored);
  });
}

void HttpServer::Impl::FirstRequest(const ConnectionPtr& c) {
  // A client mostly sends its first request as soon as it has connected, so
  // it is read at once: a complete head then goes to a worker (or is answered)
  // from here, with no turn of the loop and no time limit set in between.
  // Anything else (nothing yet, a head in pieces, one the parser refuses) is
  // waited for and read as usual, from the bytes already read.
  if (!stopping_) {
    auto into = c->buffer.prepare(kHeadReadPiece);
    ssize_t n;
    do {
      n = ::recv(c->fd, into.data(), into.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      c->peerClosed = true;
      return Close(*c);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Close(*c);
    if (n > 0) {
      c->buffer.commit(static_cast<std::size_t>(n));
      if (TakeHead(*c)) return Dispatch(c);
    }
  }
  WaitForRequest(c);
}

bool HttpServer::Impl::TakeHead(Connection& c) {
  // Only a complete, well-formed head is taken here; anything else (a head in
  // pieces, a malformed or oversized one) is left to the event loop's read,
  // whose parser starts again from the same buffered bytes and answers as it
  // always does.
  c.start = std::chrono::steady_clock::now();
  Parser& parser = c.parser.emplace();
  c.continueSent = 0;
  parser.header_limit(static_cast<std::uint32_t>(settings_.maxHeaderBytes));
  parser.body_limit(settings_.maxBodyBytes);
  parser.eager(false);
  error_code ec;
  std::size_t used = parser.put(c.buffer.data(), ec);
  if (ec || !parser.is_header_done() || parser.FramingFaulty() || parser.HostFaulty() || parser.CodingUnknown()) {
    c.parser.reset();
    return false;
  }
  c.buffer.consume(used);
  parser.HeadComplete();
  return true;
}

void HttpServer::Impl::WaitForRequest(const ConnectionPtr& c) {
  if (!c->open) return;
  if (stopping_) return Close(*c);
  c->parser.emplace();
  c->continueSent = 0;
  c->parser->header_limit(static_cast<std::uint32_t>(settings_.maxHeaderBytes));
  c->parser->body_limit(settings_.maxBodyBytes);
  c->timedOut = false;
  if (c->buffer.size() > 0) return ReadHead(c);  // the next request came with the last one
  // An idle connection holds no buffer.
  c->buffer.shrink_to_fit();
  SetIdle(*c, true);
  LimitWait(c, settings_.keepAliveSeconds);
  // The wait is a read into the connection's own small piece: tried at once
  // (the next request has often come already), and otherwise finished by the
  // read when epoll reports the socket readable. A wait for readability
  // alone would change the socket's epoll registration on every request.
  c->socket.async_read_some(asio::buffer(c->firstPiece), [this, c](const error_code& ec, std::size_t n) {
    ++c->phase;  // the wait's limit is over (the timer stays set: LimitWait)
    if (!c->open) return;
    SetIdle(*c, false);
    if (ec == asio::error::eof) c->peerClosed = true;  // the client closed: asio reports a read of nothing so
    if (ec || n == 0 || c->timedOut || stopping_) return Close(*c);
    auto into = c->buffer.prepare(n);
    std::memcpy(into.data(), c->firstPiece.data(), n);
    c->buffer.commit(n);
    // A head that came whole needs no read of its own, nor its time limit.
    if (TakeHead(*c)) return Dispatch(c);
    WaitForRequest(c);  // a new parser for the rest of the head, read from what came
  });
}

void HttpServer::Impl::ReadHead(const ConnectionPtr& c) {
  c->start = std::chrono::steady_clock::now();
  LimitWait(c, settings_.headerTimeoutSeconds);
  http::async_read_header(c->socket, c->buffer, *c->parser,
                          [this, c](error_code ec, std::size_t) { HeadRead(c, ec); });
}

void HttpServer::Impl::HeadRead(const ConnectionPtr& c, error_code ec) {
  ++c->phase;
  if (!c->open) return;
  if (stopping_) return Close(*c);
  if (c->timedOut) {
    return AnswerAndClose(c, 408, "Request Timeout", "The request headers did not arrive in time.",
                          "head not complete after " + std::to_string(settings_.headerTimeoutSeconds) + " s");
  }
  if (ec) {
    if (ClientLeft(ec)) return Close(*c);
    if (ec == http::error::header_limit) {
      return AnswerAndClose(c, 431, "Request Header Fields Too Large",
                            "The request headers are larger than " + std::to_string(settings_.maxHeaderBytes) +
                                " bytes.",
                            ec.message());
    }
    if (ec == http::error::body_limit) {
      return AnswerAndClose(c, 413, "Payload Too Large",
                            "The request body is larger than " + std::to_string(settings_.maxBodyBytes) + " bytes.",
                            ec.message());
    }
    return AnswerAndClose(c, 400, "Bad Request", "The request could not be parsed.", ec.message());
  }
  if (c->parser->FramingFaulty()) {
    return AnswerAndClose(c, 400, "Bad Request",
                          "The request's Transfer-Encoding must end in chunked (and HTTP/1.0 has none).",
                          "transfer-encoding not ending in chunked");
  }
  if (c->parser->HostFaulty()) {
    return AnswerAndClose(c, 400, "Bad Request", "The request must have one Host header field.",
                          "no Host or more than one");
  }
  if (c->parser->CodingUnknown()) {
    return AnswerAndClose(c, 501, "Not Implemented", "The request body's transfer coding is not supported.",
                          "transfer coding besides chunked");
  }
  c->parser->HeadComplete();
  Dispatch(c);
}

void HttpServer::Impl::Dispatch(const ConnectionPtr& c) {
  if (AnswerFromLoop(c)) return;
  ContinueEarly(*c);
  if (watch_) c->watchMark = watch_->Mark();
  IdleWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (idleWorkers_.empty()) {
      queue_.push_back(c);
      queued_.store(queue_.size(), std::memory_order_relaxed);
      Recall(false);
    } else {
      worker = idleWorkers_.back();
      idleWorkers_.pop_back();
      worker->handed = c;
    }
  }
  if (worker) worker->Wake();
}

void HttpServer::Impl::ContinueEarly(Connection& c) {
  c.continueSent = 0;
  Parser& parser = *c.parser;
  auto& req = parser.get();
  // What ServePage answers "100 Continue" to, for a target that names a page.
  if (req.version() != 11 || !(parser.chunked() || parser.content_length().value_or(0) > 0)) return;
  auto expect = req.find(http::field::expect);
  if (expect == req.end()) return;
  if (!EqualsNoCase(std::string_view(expect->value().data(), expect->value().size()), "100-continue")) return;
  std::string target(req.target());
  std::string rawPath, query, sitePath;
  if (target.empty() || target[0] != '/' || !SplitTarget(target, rawPath, query, sitePath) || !NamesPage(sitePath)) {
    return;
  }
  // Without waiting: what the socket does not take now, the worker writes.
  ssize_t n;
  do {
    n = ::send(c.fd, kContinueAnswer.data(), kContinueAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n > 0) c.continueSent = static_cast<std::size_t>(n);
}

bool HttpServer::Impl::AnswerFromLoop(const ConnectionPtr& c) {
  Parser& parser = *c->parser;
  auto& req = parser.get();
  const bool head = req.method() == http::verb::head;
  if ((!head && req.method() != http::verb::get) || parser.chunked() || parser.BodyLeft() > 0) return false;
  std::string target(req.target());
  std::string rawPath, query, sitePath;
  if (target.empty() || target[0] != '/' || !SplitTarget(target, rawPath, query, sitePath) ||
      HoldsPageSource(sitePath)) {
    return false;
  }
  auto file = files.Find(rootFd_, sitePath);
  if (!file) return false;
  const bool keep = parser.keep_alive();
  std::string headText = KeptFileHead(*file, keep);
  const std::size_t headBytes = headText.size();
  const std::string_view body = head ? std::string_view() : std::string_view(file->content);
  const std::size_t total = headBytes + body.size();
  // Head and file in one write, straight from where they are.
  iovec parts[2] = {{headText.data(), headBytes}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(c->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  auto log = [c, method = std::string(req.method_string()), target = std::move(target), version = req.version(),
              headBytes](std::size_t written) {
    std::int64_t body = written > headBytes ? static_cast<std::int64_t>(written - headBytes) : 0;
    LogRequest(c->remote, method, target, version == 11 ? "HTTP/1.1" : "HTTP/1.0", 200, body, c->start, "");
  };
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    log(0);
    Close(*c);  // the client is gone
    return true;
  }
  if (sent == total) {
    log(sent);
    Answered(c, keep);
    return true;
  }
  // The socket took part of it: the rest leaves as the client reads, each
  // write within the send time-out.
  c->unsent = sent < headBytes ? headText.substr(sent) + std::string(body) : std::string(body.substr(sent - headBytes));
  SendUnsent(c, keep, [log, sent](std::size_t written) { log(sent + written); });
  return true;
}

void HttpServer::Impl::SendUnsent(const ConnectionPtr& c, bool keep, std::function<void(std::size_t)> done,
                                  std::size_t written) {
  LimitWait(c, settings_.sendTimeoutSeconds, POLLOUT);
  c->socket.async_write_some(
      asio::buffer(c->unsent.data() + written, c->unsent.size() - written),
      [this, c, keep, done = std::move(done), written](const error_code& ec, std::size_t n) mutable {
        ++c->phase;
        written += n;
        const bool failed = ec || c->timedOut || !c->open;
        if (!failed && written < c->unsent.size()) return SendUnsent(c, keep, std::move(done), written);
        c->unsent = std::string();
        done(written);
        if (!c->open) return;
        if (failed) return Close(*c);
        Answered(c, keep);
      });
}

void HttpServer::Impl::Answered(const ConnectionPtr& c, bool keep) {
  if (keep && !stopping_) {
    if (c->parser && !c->parser->BodyDone()) return DropBody(c);
    WaitForRequest(c);
  } else {
    Linger(c);
  }
}

void HttpServer::Impl::DropBody(const ConnectionPtr& c) {
  if (!c->open) return;
  if (stopping_) return Close(*c);
  Parser& parser = *c->parser;
  if (parser.chunked() || parser.BodyLeft() > kMaxDrainBytes) return Linger(c);  // not kept: BodyCanBeDropped
  const std::size_t buffered =
      static_cast<std::size_t>(std::min<std::uint64_t>(c->buffer.size(), parser.BodyLeft()));
  c->buffer.consume(buffered);
  parser.BodyRead(buffered);
  if (parser.BodyDone()) return WaitForRequest(c);
  c->timedOut = false;
  SetIdle(*c, true);
  LimitWait(c, settings_.bodyTimeoutSeconds);
  // Read past the body never: the next request's bytes stay in the socket.
  auto& scratch = c->loop.lingerScratch;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), parser.BodyLeft()));
  c->socket.async_read_some(asio::buffer(scratch.data(), want), [this, c](const error_code& ec, std::size_t n) {
    ++c->phase;
    if (!c->open) return;
    SetIdle(*c, false);
    if (ec || n == 0 || c->timedOut || stopping_) return Close(*c);
    c->parser->BodyRead(n);
    DropBody(c);
  });
}

void HttpServer::Impl::AnswerAndClose(const ConnectionPtr& c, int code, const std::string& reason,
                                      const std::string& text, const std::string& note) {
  std::string answer = SimpleAnswer(code, reason, text, false, false);
  SendNow(c->socket, answer);
  std::size_t body = answer.size() - answer.find("\r\n\r\n") - 4;
  LogRequest(c->remote, "-", "-", "-", code, static_cast<std::int64_t>(body), c->start, note);
  Linger(c);
}

void HttpServer::Impl::Linger(const ConnectionPtr& c) {
  if (!c->open) return;
  if (stopping_ || settings_.lingerSeconds <= 0) return Close(*c);
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close(*c);  // the client is gone already
  // What the last request left unread goes with the rest.
  c->parser.reset();
  c->buffer = beast::flat_buffer();
  c->lingered = 0;
  c->timedOut = false;
  SetIdle(*c, true);  // a lingering connection can make room
  LimitWait(c, settings_.lingerSeconds, 0);  // a sender that never stops stays readable
  LingerRead(c);
}

void HttpServer::Impl::LingerRead(const ConnectionPtr& c) {
  c->socket.async_wait(tcp::socket::wait_read, [this, c](const error_code& ec) {
    if (!c->open) return;
    if (ec || c->timedOut || stopping_) return Close(*c);
    // A bounded share per turn, so that a fast sender does not hold the loop.
    for (int turn = 0; turn < 16; ++turn) {
      auto& scratch = c->loop.lingerScratch;
      ssize_t n = ::recv(c->socket.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n > 0) {
        c->lingered += static_cast<std::uint64_t>(n);
        if (c->lingered > settings_.lingerBytes) return Close(*c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return Close(*c);  // the client has closed (or the connection failed): nothing is left unread
    }
    LingerRead(c);
  });
}

void HttpServer::Impl::Close(Connection& c) {
  if (!c.open) return;
  c.open = false;
  SetIdle(c, false);
  c.timer.cancel();
  error_code ignored;
  if (!c.watched) {
    c.watched = true;  // the descriptor's close, here rather than in the destructor
    ::close(c.fd);
  }
  // A client that has closed needs no shutdown first: nothing more goes either way.
  if (!c.peerClosed) c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  c.socket.close(ignored);
  c.parser.reset();
  c.buffer = beast::flat_buffer();
  {
    std::lock_guard<std::mutex> guard(c.loop.openMutex);
    c.loop.open.erase(&c);
  }
  --c.loop.assigned;
  {
    std::lock_guard<std::mutex> guard(addressMutex_);
    auto at = perAddress_.find(c.remote);
    if (at != perAddress_.end() && --at->second <= 0) perAddress_.erase(at);
  }
  --openCount_;
  RoomMade();
}

void HttpServer::Impl::IdleWorker::Wait() {
  while (woken.load(std::memory_order_acquire) == 0) {
    ::syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

void HttpServer::Impl::IdleWorker::Wake() {
  woken.store(1, std::memory_order_release);
  // A wake that comes after the worker has seen the word (it may be waiting
  // again by then) only makes it look at the word once more.
  ::syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

std::shared_ptr<Connection> HttpServer::Impl::NextRequest(IdleWorker& self) {
  std::unique_lock<std::mutex> guard(queueMutex_);
  if (stopping_) return nullptr;
  if (!queue_.empty()) {
    ConnectionPtr c = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    return c;
  }
  self.woken.store(0, std::memory_order_relaxed);
  idleWorkers_.push_back(&self);
  guard.unlock();
  // Shutdown takes every idle worker off the list before it wakes them.
  self.Wait();
  if (stopping_) {
    guard.lock();
    // A request handed on just before the stop is closed with the rest (Join).
    if (self.handed) {
      queue_.push_back(std::move(self.handed));
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    std::erase(idleWorkers_, &self);
    return nullptr;
  }
  return std::move(self.handed);
}

bool HttpServer::Impl::NextOnWorker(Connection& c, bool again, int recall, SiteWatch* watch,
                                    std::optional<std::uint64_t>& countAtArrival) {
  countAtArrival.reset();
  std::optional<std::uint64_t> count;  // for the request taken here, if one is
  // A body left unread is the event loop's to drop (Answered).
  if (stopping_ || !c.parser || !c.parser->BodyDone()) return false;
  if (c.buffer.size() == 0) {
    if (recall < 0) return false;
    if (queued_.load(std::memory_order_relaxed) != 0 || stopping_) return false;  // a worker is wanted elsewhere
    {
      std::lock_guard<std::mutex> guard(queueMutex_);
      if (!queue_.empty() || stopping_) return false;  // asked again under the lock: the queue may have grown
      waitingOnConnections_.push_back(recall);
    }
    // The loop need not watch the socket while this worker does (Done gives
    // it back). When that cannot be, the wait goes on as before.
    if (again) c.Unwatch();
    // One poll, then one read: the next request has seldom come yet when
    // the answer has just left, so a read tried first mostly finds nothing.
    //
    // The site's watch is polled too, after the socket, so that the request
    // need not read the watch for its count (SiteWatch: a request sent after
    // a file is saved finds the count moved on). poll looks at its
    // descriptors in their order on each pass and reports what that pass
    // found. When a pass finds the request's bytes on the socket, it looks at
    // the watch after they arrived, so after the client began sending it; a
    // change saved before that was queued before the saving call returned
    // (a request begun before a change is not one sent after it). So the
    // watch shows nothing queued only when no such change is left in it: any
    // was taken by a Count, which holds the watch's lock from its read to its
    // count (CountWithNothingQueued waits for it). A change while waiting ends
    // the poll without a request: it is counted, and the rest of the wait
    // leaves the watch out (each change wakes every worker waiting on it: a
    // site that changes often does so once a wait, not once a change); the
    // request then reads the count itself.
    const int watchFd = watch ? watch->Descriptor() : -1;
    pollfd p[3] = {{c.fd, POLLIN, 0}, {recall, POLLIN, 0}, {watchFd, POLLIN, 0}};
    nfds_t polled = watchFd >= 0 ? 3 : 2;
    const auto waitEnd =
        polled == 3 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(kNextRequestWaitMs)
                    : std::chrono::steady_clock::time_point{};
    int ready = ::poll(p, polled, kNextRequestWaitMs);
    if (ready > 0 && polled == 3 && p[0].revents == 0 && p[1].revents == 0) {
      (void)watch->Count();
      polled = 2;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(waitEnd - std::chrono::steady_clock::now()).count();
      ready = ::poll(p, polled, static_cast<int>(std::max<long long>(left, 0)));
    }
    bool recalled;
    {
      std::lock_guard<std::mutex> guard(queueMutex_);
      auto at = std::find(waitingOnConnections_.begin(), waitingOnConnections_.end(), recall);
      recalled = at == waitingOnConnections_.end();  // Recall took it out, and wrote
      if (!recalled) waitingOnConnections_.erase(at);
    }
    if (recalled) {
      std::uint64_t count;
      (void)!::read(recall, &count, sizeof count);
      return false;
    }
    if (ready <= 0 || !(p[0].revents & POLLIN) || stopping_) return false;
    if (polled == 3 && p[2].revents == 0) count = watch->CountWithNothingQueued();
    auto into = c.buffer.prepare(kHeadReadPiece);
    ssize_t n = ::recv(c.fd, into.data(), into.size(), MSG_DONTWAIT);
    if (n == 0) c.peerClosed = true;  // the event loop closes it without looking again (Done)
    if (n <= 0) return false;         // an error the event loop sees again
    c.buffer.commit(static_cast<std::size_t>(n));
  }
  // A head the loop must read on (in pieces, or one its parser answers) goes
  // back to it: no request was taken.
  if (!TakeHead(c)) return false;
  countAtArrival = count;
  if (watch && !count) c.watchMark = watch->Mark();  // the head is in
  return true;
}

void HttpServer::Impl::Done(std::shared_ptr<Connection> connection, bool keep) {
  EventLoop& loop = connection->loop;
  asio::post(loop.io, [this, c = std::move(connection), keep] {
    // The client has closed: its descriptor is closed as it is, without first
    // going back into the loop's epoll set.
    if (c->peerClosed) return Close(*c);
    if (!c->Watch()) return Close(*c);  // its descriptor is closed: the connection is over
    Answered(c, keep);
  });
}

}  // namespace velk::asp
