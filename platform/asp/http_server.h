// The HTTP/1.1 side of the ASP host: accepts connections on one address, and
// serves each on a worker thread (keep-alive, Content-Length and chunked
// request bodies, 100-continue, static files, .asp pages through the page
// compiler and the script engine). A page's request body is pulled from the
// socket while the page reads it; a chunked body is first spooled to an
// unnamed temporary file so that its length is known (never to memory).
//
// Limits on outside input are the named settings below, each enforced where
// the request is read: oversized headers answer 431, a body over the limit
// 413, a malformed request 400; each closes that connection and the host keeps
// serving others.
//
// Threading: Start and Stop from one controlling thread; one worker thread per
// connection being served, each with its own COM apartment, running one page
// at a time. The page cache and the Application store are shared and locked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/asp/application.h"
#include "platform/asp/page_cache.h"
#include "platform/asp/script_engine.h"
#include "platform/win32/unique_fd.h"

namespace velk::asp {

struct ServerSettings {
  std::string root;                                   // site folder
  std::string listen = "127.0.0.1";                   // loopback unless told otherwise
  std::uint16_t port = 8080;                          // 0 picks a free port
  int threads = 8;                                    // worker threads (pages at a time)
  std::size_t maxHeaderBytes = 16 * 1024;             // request line and headers together
  std::uint64_t maxBodyBytes = 4ull << 30;            // request body (4 GiB)
  int keepAliveSeconds = 15;                          // idle wait for a connection's next request
  int ioTimeoutSeconds = 60;                          // a stalled read or write of one request
  int scriptTimeout = kDefaultScriptTimeout;          // Server.ScriptTimeout of each page at start
  std::size_t responseBufferLimit = AspResponse::kDefaultBufferLimit;
  std::string defaultLanguage = kDefaultLanguage;     // of pages whose directive names none
  int codePage = kDefaultCodePage;                    // of pages without @CODEPAGE (Request/Response texts)
  std::string errorPage;                              // site path of the page run for a script error ("" = none)
};

// The settings of a page run under these server settings (the cache compiles
// what Server.Execute, Server.Transfer and the error page run).
PageSettings MakePageSettings(const ServerSettings& settings, PageCache& cache);

class HttpServer {
 public:
  explicit HttpServer(ServerSettings settings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts the threads. False with a message when the address
  // cannot be bound or the root is not a folder.
  bool Start(std::string& error);
  std::uint16_t Port() const { return boundPort_; }
  // Stops accepting, ends idle connections and joins the threads.
  void Stop();

  AspApplication& Application() { return application_; }

  struct Impl;

 private:
  void AcceptLoop();
  void RunGlobalAsaEvent(const char* event);
  void WorkerLoop();

  ServerSettings settings_;
  AspApplication application_;
  PageCache cache_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t boundPort_ = 0;
  std::string realRoot_;  // settings_.root with its links resolved, taken at Start
  std::atomic<bool> stopping_{false};
  bool applicationStarted_ = false;  // Application_OnStart ran: OnEnd runs at Stop
  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<UniqueFd> queue_;  // accepted sockets waiting for a worker
  std::thread acceptThread_;
  std::vector<std::thread> workers_;
};

}  // namespace velk::asp
