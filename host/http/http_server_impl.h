// HttpServer::Impl: the event loops, the request queue and the workers.
#pragma once

#include "host/http/http_connection_state.h"

namespace velk::asp {

// The event loops and the queue of complete requests between them and the
// workers. The first loop also accepts, and hands each new connection to the
// loops in turn. Every connection is open in its loop's `open` from its accept
// to its close; the queue holds at most one entry per connection, so it is
// bounded by maxConnections.
struct HttpServer::Impl {
  Impl(const ServerSettings& settings, const std::atomic<bool>& stopping);

  // Binds and listens; then Run starts the event loops (rootFd: the site's
  // folder, open, for the kept files' look-ups; watch: the site's watch, may
  // be null, marked as each request's head is in: Connection::watchMark).
  Status Listen(const std::string& address, std::uint16_t port, std::uint16_t& bound);
  void Run(int rootFd, httpd::SiteWatch* watch);
  // Stops accepting and closes every connection not being served; Join ends
  // the loops once the workers are gone.
  void Shutdown();
  void Join();

  // A worker's place among the idle ones: a request is handed to it here.
  // It sleeps on its own word, which only its one waker sets (the loop that
  // hands it a request, or Shutdown): the waker takes it off the idle list
  // under the queue's lock, and wakes it after letting go of the lock, so the
  // worker wakes to what it was handed without taking the lock again.
  struct IdleWorker {
    std::atomic<std::uint32_t> woken{0};
    std::shared_ptr<httpd::Connection> handed;  // set before woken, read after it
    void Wait();
    void Wake();
  };
  // Workers: the next complete request (null once the server stops), and
  // the connection back when its answer is sent. The worker that went idle
  // last takes the next request: its script heap, stack and allocator arena
  // are warm, where the longest-idle one's (of up to 256) are cold or not
  // made yet.
  std::shared_ptr<httpd::Connection> NextRequest(IdleWorker& self);
  void Done(std::shared_ptr<httpd::Connection> connection, bool keep);
  // After a kept answer, with no other request waiting: whether the
  // connection's next request head is complete within a moment (then it is
  // in the connection's parser, to serve on this worker). False leaves the
  // connection as it was, with whatever arrived in its buffer, for Done.
  // again: the request just answered came this way too; the connection is
  // then likely to keep sending at once, and the event loop lets go of its
  // socket meanwhile (Connection::Unwatch: worth its two epoll_ctl calls
  // only over a run of requests, not for one). recall: the worker's own
  // eventfd (non-blocking), through which Recall calls it back. watch: the
  // site's (may be null); countAtArrival is set to its count when the wait
  // could tell it without reading the watch, and reset otherwise.
  bool NextOnWorker(httpd::Connection& c, bool again, int recall, httpd::SiteWatch* watch,
                    std::optional<std::uint64_t>& countAtArrival);

 private:
  using ConnectionPtr = std::shared_ptr<httpd::Connection>;
  using EventLoop = httpd::EventLoop;

  // The accepting loop's.
  void StartAccept();
  // The listening socket is ready: takes the connections waiting.
  void AcceptReady(const httpd::error_code& waited);
  void Accepted(int fd, const sockaddr_storage& peer, socklen_t peerBytes);
  EventLoop& LoopForNext();
  bool RoomForAnother() const;
  bool MakeRoom();  // closes the longest-idle connection of all loops; false when none is idle
  // On any loop, once a connection is idle or closed: accepting goes on if
  // it waited for room.
  void RoomMade();

  // On the connection's loop.
  // Ends the connection's next wait (marked timed out) after that long.
  // events: what the wait waits for (POLLIN or POLLOUT; 0: the time alone
  // decides).
  void LimitWait(const ConnectionPtr& c, int seconds, short events = POLLIN);
  void SetTimer(const ConnectionPtr& c);  // for the connection's deadline
  // A new connection's first request (it has mostly come with it).
  void FirstRequest(const ConnectionPtr& c);
  // Makes the connection's parser and gives it the bytes buffered: true when
  // they hold a complete, well-formed head, which the parser has then taken.
  // Otherwise the parser is reset, and the bytes stay for the loop to read on
  // (ReadHead). On either thread that holds the connection.
  bool TakeHead(httpd::Connection& c);
  void WaitForRequest(const ConnectionPtr& c);
  void ReadHead(const ConnectionPtr& c);
  void HeadRead(const ConnectionPtr& c, httpd::error_code ec);
  // A complete request head: answered here (AnswerFromLoop) or handed to a worker.
  void Dispatch(const ConnectionPtr& c);
  // A GET or HEAD of a kept static file, without a body, is answered on the
  // loop (nothing to wait for: the answer is in memory); false leaves the
  // request to a worker.
  bool AnswerFromLoop(const ConnectionPtr& c);
  // A request for a page whose client waits for the go-ahead before it sends
  // the body gets it here, before a worker takes the request: the body is
  // then on its way while the worker wakes.
  void ContinueEarly(httpd::Connection& c);
  // After an answer (the loop's or a worker's): the next request, after
  // dropping what is left of this one's body, or the lingering close.
  void Answered(const ConnectionPtr& c, bool keep);
  // Reads and drops the rest of a kept connection's request body (at most
  // kMaxDrainBytes, each read within the body time-out), then waits for the
  // next request. Idle meanwhile: it may be closed to make room.
  void DropBody(const ConnectionPtr& c);
  // Writes c->unsent from `written` on, waiting for room (the send time-out
  // between two writes); then done(bytes written) and Answered, or Close.
  void SendUnsent(const ConnectionPtr& c, bool keep, std::function<void(std::size_t)> done,
                  std::size_t written = 0);
  void AnswerAndClose(const ConnectionPtr& c, int code, const std::string& reason, const std::string& text,
                      const std::string& note);
  void Close(httpd::Connection& c);
  // The lingering close (ServerSettings::lingerSeconds): the answer written,
  // the sending side is shut down and what the client still sends is read
  // and dropped until it closes or a limit is reached, then Close.
  void Linger(const ConnectionPtr& c);
  void LingerRead(const ConnectionPtr& c);
  void SetIdle(httpd::Connection& c, bool idle);

  const ServerSettings& settings_;
  const std::atomic<bool>& stopping_;
  std::vector<std::unique_ptr<EventLoop>> loops_;  // the first accepts
  httpd::tcp::acceptor acceptor_;
  httpd::asio::steady_timer acceptRetry_;
  // The accepting loop's own.
  bool accepting_ = false;       // an accept is pending or its retry is due
  bool outOfDescriptors_ = false;  // logged once until an accept succeeds again
  httpd::tcp protocol_ = httpd::tcp::v4();  // the listener's, for the accepted sockets
  // The address connections arrive at when the listener is bound to one (not
  // to every address): their local end, without asking each socket.
  std::optional<httpd::tcp::endpoint> boundLocal_;
  // Whether accepted sockets come with TCP_NODELAY from the listener (Linux
  // copies it to them), looked at on the first one; otherwise set on each.
  enum class NoDelay { kUnknown, kInherited, kSetEach } noDelay_ = NoDelay::kUnknown;
  int rootFd_ = -1;
  httpd::SiteWatch* watch_ = nullptr;
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  long refusedSinceLog_ = 0;
  // Accepting stopped at the total with none idle: the loop that closes a
  // connection or lets one idle calls it back (RoomMade).
  std::atomic<bool> waitingForRoom_{false};
  // Every loop's.
  std::atomic<int> openCount_{0};  // open connections of all loops
  std::mutex addressMutex_;
  std::unordered_map<std::string, int> perAddress_;
  // The queue of complete requests, shared with the workers: a request
  // waits in it only while no worker is idle.
  std::mutex queueMutex_;
  std::deque<ConnectionPtr> queue_;
  // queue_'s size, set with it under the lock: a worker looks at it without
  // the lock before it asks under it.
  std::atomic<std::size_t> queued_{0};
  std::vector<IdleWorker*> idleWorkers_;  // the one idle last at the back
  // The wake-ups (eventfds) of the workers waiting in NextOnWorker, the
  // longest waiting first. A request queued while no worker waits for one
  // calls back one of them; stopping calls back all. Recall takes the ones
  // it writes to out of the list, with queueMutex_ held.
  std::deque<int> waitingOnConnections_;
  void Recall(bool all);

 public:
  httpd::StaticFileCache files;  // the workers'
};

}  // namespace velk::asp
