// The HTTP/1.1 side of the ASP host: accepts connections on one address,
// waits for their request heads on an event loop, and serves each complete
// request on a page worker (keep-alive, Content-Length and chunked request
// bodies, 100-continue, static files, .asp pages through the page compiler
// and the script engine). Idle and slow connections hold no worker: a worker
// is taken when a complete head has arrived and given back when the answer is
// sent. A page's request body is pulled from the socket while the page reads
// it, a chunked one too: only when the page asks for its length (TotalBytes,
// Form) is the rest spooled to an unnamed temporary file (never to memory).
// A file a component hands the Response (Download) leaves with sendfile.
//
// Limits on outside input are the named settings below, each enforced where
// the request is read: oversized headers answer 431, a body over the limit
// 413, a malformed request 400, a head that does not complete in time 408;
// each closes that connection and the host keeps serving others.
//
// Threading: Start and Stop from one controlling thread; two to four event-loop
// threads own the connections between requests (each connection one of them;
// the first also owns the listening socket) and answer requests for small
// static files kept in memory; `threads` page workers, each with its own COM
// apartment, serve every other request, one at a time.
// The page cache and the Application store are shared and locked. The
// process must ignore SIGPIPE (static files and those files leave with
// sendfile, which cannot ask for EPIPE instead): velkhost does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/asp/application.h"
#include "host/pages/page_cache.h"
#include "host/script/script_engine.h"
#include "platform/win32/status.h"
#include "platform/win32/unique_fd.h"

namespace velk::asp {

struct ServerSettings {
  std::string root;                                   // site folder
  std::string listen = "127.0.0.1";                   // loopback unless told otherwise
  std::uint16_t port = 8080;                          // 0 picks a free port
  // Page workers (requests served at a time); 0: kWorkersPerProcessor for
  // each processor the process may use, at most kMaxWorkers. A worker waits
  // for a client while it sends a large static file or a page reads a body,
  // so an ordinary site needs many more than processors.
  int threads = 0;
  static constexpr int kWorkersPerProcessor = 25;
  static constexpr int kMaxWorkers = 256;
  std::size_t maxHeaderBytes = 16 * 1024;             // request line and headers together
  std::uint64_t maxBodyBytes = 4ull << 30;            // request body (4 GiB)
  // Time limits, each counted by the event loop or the worker where the wait is.
  int keepAliveSeconds = 15;     // idle wait for the first byte of a request (new or kept-alive connection)
  int headerTimeoutSeconds = 5;  // from the first byte of a head to its end
  int bodyTimeoutSeconds = 60;   // between two reads of a body while a page waits for it
  int sendTimeoutSeconds = 60;   // between two writes of an answer to a client that does not read
  // Minimum data rates, in bytes a second, of a request body (while a page
  // reads it) and of an answer (while it is written): a client that stays
  // below one is dropped and its worker freed. Only the time spent waiting
  // for the client counts: the first rateGraceSeconds of it are free, then
  // every rateWindowSeconds of it must have moved rate * window bytes. A
  // trickle that the per-read and per-write time-outs above never end is
  // ended this way; 0 turns a rate off.
  int minBodyRate = 500;
  int minSendRate = 500;
  int rateGraceSeconds = 20;
  int rateWindowSeconds = 20;
  // Lingering close: a connection that closes after its answer first shuts
  // down its sending side, then reads and drops what the client still sends
  // (a body the page left unread) until the client closes, for at most
  // lingerSeconds and lingerBytes; only then is the socket closed. Closing
  // with unread bytes would make the kernel send a reset, which can cost the
  // client the answer still on its way. The event loop does this: it holds
  // no worker, and a lingering connection may be closed to make room like an
  // idle one.
  int lingerSeconds = 10;
  std::uint64_t lingerBytes = 64ull << 20;
  // Connection limits, enforced when a connection is accepted. At the total,
  // the longest-idle connection waiting for a request is closed to make room,
  // or, when none is idle, accepting waits until a connection ends (the
  // kernel's backlog holds the rest). Over the per-address limit a new
  // connection is answered 503 and closed.
  int maxConnections = 4096;
  int maxConnectionsPerAddress = 256;
  int scriptTimeout = kDefaultScriptTimeout;          // Server.ScriptTimeout of each page at start
  std::size_t responseBufferLimit = AspResponse::kDefaultBufferLimit;
  std::string defaultLanguage = kDefaultLanguage;     // of pages whose directive names none
  int codePage = kDefaultCodePage;                    // of pages without @CODEPAGE (Request/Response texts)
  std::string errorPage;                              // site path of the page run for a script error ("" = none)
  bool parentPaths = false;                           // ".." in MapPath and includes (IIS refuses it by default)
  // Site folders (normalised site paths, "/files") where nothing runs: a
  // page there (and below) is answered 403 and never compiled, and every
  // other file leaves as a download (Content-Disposition: attachment,
  // X-Content-Type-Options: nosniff), never as a page of the site's origin.
  // For folders the pages write uploads into. Decided on the file's real
  // path, so a link elsewhere in the site that leads there changes nothing.
  std::vector<std::string> noExecute;
  bool detailedErrors = false;                        // the full error report for remote clients too
};

// The settings of a page run under these server settings (the cache compiles
// what Server.Execute, Server.Transfer and the error page run).
PageSettings MakePageSettings(const ServerSettings& settings, PageCache& cache);

namespace httpd {
class SiteWatch;
}

class HttpServer {
 public:
  explicit HttpServer(ServerSettings settings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts the threads. A failure (with its text) when the root is
  // not a folder or the address cannot be bound.
  Status Start();
  std::uint16_t Port() const { return boundPort_; }
  // Stops accepting, ends idle connections and joins the threads.
  void Stop();

  AspApplication& Application() { return application_; }

  // The event loop's side: the acceptor, the open connections and the queue
  // of complete requests (http_listener.cpp).
  struct Impl;

 private:
  void RunGlobalAsaEvent(const char* event);
  void WorkerLoop();

  ServerSettings settings_;
  AspApplication application_;
  PageCache cache_;
  std::uint16_t boundPort_ = 0;
  std::string realRoot_;  // settings_.root with its links resolved, taken at Start
  UniqueFd rootFd_;       // that folder, open for the static files' lookups
  std::vector<std::string> realNoExecute_;  // settings_.noExecute as real paths, taken at Start
  std::atomic<bool> stopping_{false};
  bool applicationStarted_ = false;  // Application_OnStart ran: OnEnd runs at Stop
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<httpd::SiteWatch> watch_;  // the site's folders, watched when the root is a real path
  std::vector<std::thread> workers_;
};

}  // namespace velk::asp
