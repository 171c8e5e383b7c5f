// A connection, its event loop and what the workers share; serving a request.
#pragma once

#include "host/http/http_body_reader.h"
#include "host/http/http_site_watch.h"
#include "host/http/http_static_file_cache.h"

namespace velk::asp {
namespace httpd {

struct ConnectionContext {
  const ServerSettings& settings;
  PageCache& cache;
  AspApplication& application;
  const std::atomic<bool>& stopping;
  const std::string& realRoot;  // the root with its links resolved, at start
  int rootFd;                   // that folder, open (-1 when it could not be opened)
  StaticFileCache& files;       // small static files, kept in memory
  const std::vector<std::string>& noExecute;  // real paths of the folders where nothing runs
  SiteWatch* watch = nullptr;  // the site's folders, watched for changes (null: none watched)
  // The watch's count as the wait for this request found it, when that wait
  // could tell it without reading the watch (HttpServer::Impl::NextOnWorker);
  // the next request served takes it, or reads the count itself.
  std::optional<std::uint64_t> countAtArrival;
  // The pages this worker has found, by site path: a regular file with no
  // link on the way, in watched folders, as it was while the watch's count
  // was `count` (SiteWatch: it still is while the count is that).
  struct KnownPage {
    struct stat st;
    std::uint64_t count;
  };
  std::unordered_map<std::string, KnownPage> knownPages;
};

struct Connection;

// One of the server's event loops (a thread running its own io_context):
// each connection belongs to one loop from its accept to its close, and every
// handler of that connection runs there.
struct EventLoop {
  asio::io_context io{1};  // run by this loop's thread alone
  // A timer makes the loop open its epoll set (and the descriptors beside it)
  // now rather than with its first connection: a running server's own
  // descriptors are all open from the start.
  asio::steady_timer opened{io};
  std::thread thread;
  // The loop's open connections. Changed on the loop's thread only, under
  // openMutex, so that the accepting loop can look for the longest-idle
  // connection of all loops to make room.
  std::mutex openMutex;
  std::unordered_set<Connection*> open;
  // Of those, how many are idle (Connection::idleSince set); read by the
  // accepting loop.
  std::atomic<int> idleCount{0};
  // Connections given to this loop and not yet closed: counted up by the
  // accepting loop when it gives one (before the loop has it in open),
  // down by this loop when one closes.
  std::atomic<int> assigned{0};
  std::array<char, 64 * 1024> lingerScratch;  // where lingering reads drop their bytes
};

// One client connection, shared by the event loop's pending operations and
// the worker serving it; its socket is used by one of them at a time.
//
// While a worker waits on the connection for its next request (NextOnWorker)
// a second time in a row, the socket object lets go of the descriptor
// (Unwatch): the event loop's epoll set then no longer holds it, so the bytes
// of each request served on the worker do not wake the loop as well. The loop
// takes the descriptor back (Watch) when the worker hands the connection back,
// before it waits on it again; epoll reports at once what arrived in between.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, EventLoop& l)
      : socket(std::move(s)), fd(socket.native_handle()), loop(l), timer(socket.get_executor()) {}
  ~Connection() {
    if (!watched) ::close(fd);  // handed back never (the server stopped first)
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // On the worker holding the connection: the socket object lets go of the
  // descriptor, which leaves the event loop's epoll set. False (and nothing
  // changed) when it cannot.
  bool Unwatch() {
    if (!watched) return true;
    error_code ec;
    socket.release(ec);
    if (ec) return false;
    watched = false;
    return true;
  }
  // On the event loop, when the connection comes back: the socket object
  // takes the descriptor again. On failure the descriptor is closed (the
  // connection is then over).
  bool Watch() {
    if (watched) return true;
    watched = true;
    error_code ec;
    socket.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    return true;
  }

  tcp::socket socket;
  const int fd;                 // the socket's descriptor, from accept to close
  EventLoop& loop;              // the loop it belongs to
  bool watched = true;          // the socket object (and so the event loop's epoll set) holds fd
  beast::flat_buffer buffer;    // bytes read past the last request's end
  std::optional<Parser> parser;  // the request being read or served
  std::string unsent;           // what the event loop still has to write of an answer it made
  std::string remote = "-";
  std::uint16_t remotePort = 0;
  tcp::endpoint local;
  std::string localAddress;     // local's address as text
  std::chrono::steady_clock::time_point start;  // when the head's first byte was seen
  // How much of kContinueAnswer the event loop wrote for the request in the
  // parser (ContinueEarly), for its worker to write no more than the rest.
  std::size_t continueSent = 0;
  // SiteWatch::Mark once the head was in, for the request it is served
  // (the largest number: none taken).
  std::uint64_t watchMark = std::numeric_limits<std::uint64_t>::max();

  // The event loop's own fields.
  std::array<char, 512> firstPiece;  // where the wait for a request reads its first bytes
  asio::steady_timer timer;
  unsigned phase = 0;       // counts waits, so a late timer cannot end the next one
  unsigned limitedPhase = 0;  // the wait the time limit is for (LimitWait)
  std::chrono::steady_clock::time_point deadline;  // its end
  bool timerSet = false;      // the timer is set, for timerAt
  std::chrono::steady_clock::time_point timerAt;
  unsigned timerGeneration = 0;  // counts settings, so a handler already queued knows it is stale
  short waitEvents = POLLIN;  // what the limited wait waits for
  bool timedOut = false;
  bool open = true;
  // The client closed its end (a read found the end with nothing left
  // unread); set by whoever holds the connection, read by the loop's Close.
  bool peerClosed = false;
  bool idle = false;        // waiting for a request's first byte, or lingering: may be closed to make room
  // While idle, when it became so (steady clock, in ns; 0 otherwise): the
  // accepting loop reads it to find the longest-idle connection.
  std::atomic<std::int64_t> idleSince{0};
  std::uint64_t lingered = 0;  // bytes dropped while lingering
};

// Serves the complete request in the connection's parser on a worker; false
// when the connection must close afterwards (http_server.cpp).
bool ServeRequest(ConnectionContext& cx, Connection& connection);
// A request target's path (before any '?'), its query (after it) and the
// path decoded and normalised within the site; false when that path is not
// valid (a NUL, or leaving the site).
bool SplitTarget(const std::string& target, std::string& rawPath, std::string& query, std::string& sitePath);
// Whether a site path names a page (.asp).
bool NamesPage(std::string_view sitePath);
// Whether a site path names a page, an include or the application file,
// which are never sent as files.
bool HoldsPageSource(std::string_view sitePath);

}  // namespace httpd
}  // namespace velk::asp
