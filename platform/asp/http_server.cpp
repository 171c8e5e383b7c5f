/*
 * Runs the HTTP side of the ASP host. Start checks the site root, binds the listening socket and
 * runs Application_OnStart, then starts one accept thread and a fixed pool of workers. The accept
 * thread pushes each accepted socket onto queue_ under queueMutex_ and wakes one worker. That
 * worker serves the connection's requests one after another until ServeRequest says to close.
 * ServeRequest maps each request path to a file under the root and sends the file, answers an
 * error, or hands an .asp page to ServePage; Stop sets stopping_, which every loop polls, joins
 * the threads and then runs Application_OnEnd.
 */
#include "platform/asp/http_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/asp/global_asa.h"
#include "platform/asp/http_connection.h"
#include "platform/asp/text_codec.h"
#include "platform/com/runtime.h"

namespace velk::asp {

using namespace httpd;

// Keeps the asio types out of the header: the acceptor is opened and bound in Start, and
// afterwards only its native handle is polled.
struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

// Case-blind suffix test; a tail longer than s never matches, so "a" against ".asp" is false
// rather than a substring taken before the start.
bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && EqualsNoCase(s.substr(s.size() - tail.size()), tail);
}

// Drops trailing slashes but keeps a lone "/": "/srv/site//" becomes "/srv/site" and "/" stays
// "/", so physical paths are later built as root plus site path.
std::string TrimRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace


// settings_ is declared before cache_, so it already holds the moved settings when cache_ is built
// from its trimmed root; the body then trims settings_.root so both agree.
HttpServer::HttpServer(ServerSettings settings)
    : settings_(std::move(settings)), cache_(TrimRoot(settings_.root), settings_.defaultLanguage), impl_(std::make_unique<Impl>()) {
  settings_.root = TrimRoot(settings_.root);
}

// Stop returns at once when already run, so destroying a stopped server does nothing more.
HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(std::string& error) {
  struct stat st {};
  // Checked before anything is bound, so a missing or non-folder root fails Start without opening
  // a socket.
  if (settings_.root.empty() || stat(settings_.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "the site root '" + settings_.root + "' is not a folder";
    return false;
  }
  // At least one worker, or queued connections would never be taken.
  if (settings_.threads < 1) settings_.threads = 1;
  error_code ec;
  auto address = asio::ip::make_address(settings_.listen, ec);
  if (ec) {
    error = "invalid listen address '" + settings_.listen + "'";
    return false;
  }
  tcp::endpoint endpoint(address, settings_.port);
  // Each step runs only while ec is still clear, so the first failure among open, reuse_address,
  // bind and listen is the one reported.
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + settings_.listen + ":" + std::to_string(settings_.port) + ": " + ec.message();
    return false;
  }
  // Read back from the socket, so port 0 in the settings yields the port the system picked.
  boundPort_ = impl_->acceptor.local_endpoint().port();
  // realpath allocates the resolved path, which is copied into realRoot_ and freed; on failure
  // realRoot_ is left as it was.
  if (char* real = ::realpath(settings_.root.c_str(), nullptr)) {
    realRoot_ = real;
    std::free(real);
  }
  // Runs before any thread starts, so Application_OnStart finishes before the first connection is
  // accepted; applicationStarted_ then tells Stop that OnEnd is due.
  RunGlobalAsaEvent("Application_OnStart");
  applicationStarted_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  for (int i = 0; i < settings_.threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  return true;
}

void HttpServer::Stop() {
  // The first caller sets the flag and does the work; later calls, the destructor's included,
  // return at once.
  if (stopping_.exchange(true)) return;
  error_code ec;
  // Closing the acceptor and waking every waiting worker lets the threads see stopping_: the
  // accept thread within its 250 ms poll, idle connections within their 100 ms polls.
  impl_->acceptor.close(ec);
  queueReady_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    // Sockets accepted but never taken by a worker are dropped here, after the joins, so no worker
    // can pop one meanwhile.
    queue_.clear();
  }
  // Runs after every worker has joined, so no page is running during Application_OnEnd; skipped
  // when Start failed before OnStart.
  if (applicationStarted_) RunGlobalAsaEvent("Application_OnEnd");
}

// A failing global.asa event is only logged to stderr under the shared log mutex; Start and Stop
// carry on regardless.
void HttpServer::RunGlobalAsaEvent(const char* event) {
  std::string error;
  if (!RunApplicationEvent(cache_, application_, MakePageSettings(settings_, cache_), settings_.defaultLanguage, event,
                           error)) {
    std::lock_guard<std::mutex> guard(LogMutex());
    std::fprintf(stderr, "velkhost: global.asa %s failed: %s\n", event, error.c_str());
  }
}

void HttpServer::AcceptLoop() {
  int fd = impl_->acceptor.native_handle();
  // poll with a 250 ms time-out rather than a blocking accept, so stopping_ is re-checked about
  // four times a second; a time-out or poll error just loops.
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 250);
    if (r <= 0) continue;
    // SOCK_CLOEXEC keeps the client socket out of child processes; a failed accept is skipped and
    // the loop waits again.
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard<std::mutex> guard(queueMutex_);
      queue_.emplace_back(client);
    }
    queueReady_.notify_one();
  }
}

namespace {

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
    // Bytes already in the buffer (a pipelined request) skip this wait. The wait polls in 100 ms
    // steps up to limitMs: ioTimeoutSeconds for the first request, keepAliveSeconds after, so
    // keepAliveSeconds 15 allows 150 empty polls before the connection closes quietly.
    int idleMs = 0;
    int limitMs = (firstRequest ? cx.settings.ioTimeoutSeconds : cx.settings.keepAliveSeconds) * 1000;
    while (true) {
      if (cx.stopping) return false;
      pollfd p{stream.socket().native_handle(), POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r > 0) break;
      idleMs += 100;
      if (idleMs >= limitMs) return false;
      // Only after the first request and once idle for kIdleYieldMilliseconds; returning false
      // closes this connection so the worker can take a queued one.
      if (!firstRequest && idleMs >= kIdleYieldMilliseconds && cx.othersWaiting()) return false;
    }
  }
  stream.SetTimeout(cx.settings.ioTimeoutSeconds);
  http::read_header(stream, buffer, parser, ec);
  std::int64_t bytes = 0;
  if (ec) {
    // A peer that closed or went away, or a time-out with nothing received: the connection closes
    // with no response and no log line.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || (ec == asio::error::timed_out && buffer.size() == 0)) {
      return false;
    }
    // Any other read error answers 400 unless it is one of the three limits below; each is logged
    // with the error text and closes the connection.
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
  // answer holds the method, target, protocol and flags; finish and simple below end the request
  // through it, and ServeStatic records its byte count and status in it.
  RequestAnswer answer(stream, buffer, parser, remote, start);
  answer.method = std::string(req.method_string());
  answer.target = std::string(req.target());
  answer.protocol = req.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
  answer.head = req.method() == http::verb::head;
  answer.keepAlive = parser.keep_alive();
  const std::string& target = answer.target;
  const std::string& protocol = answer.protocol;
  bool head = answer.head;
  bool keepAlive = answer.keepAlive;
  auto finish = [&](bool keep, const std::string& note) { return answer.Finish(keep, note); };
  auto simple = [&](int code, const std::string& reason, const std::string& text, bool keep,
                    const NameValues& extra = {}) { return answer.Simple(code, reason, text, keep, extra); };

  // The target: origin form only, a path that stays inside the site.
  if (target.empty() || target[0] != '/') return simple(400, "Bad Request", "The request target must be a path.", false);
  // The query is everything after the first '?', kept undecoded: "/a%20b/?x=1" gives rawPath
  // "/a%20b/" and query "x=1".
  std::size_t qmark = target.find('?');
  std::string rawPath = target.substr(0, qmark);
  std::string query = qmark == std::string::npos ? std::string() : target.substr(qmark + 1);
  std::string decoded = UrlDecode(rawPath, false);
  std::string sitePath;
  // A decoded NUL would cut the path short in the C calls below, so it is refused along with
  // anything NormalizeSitePath rejects.
  if (decoded.find('\0') != std::string::npos || !NormalizeSitePath(decoded, sitePath)) {
    return simple(400, "Bad Request", "The path is not valid.", false);
  }
  std::string physical = cx.settings.root + (sitePath == "/" ? "" : sitePath);
  struct stat st {};
  if (stat(physical.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A folder asked for without a trailing slash is redirected with its query kept: "/docs?x=1"
    // answers 301 to "/docs/?x=1".
    if (rawPath.back() != '/') {
      std::string location = rawPath + "/" + (query.empty() ? "" : "?" + query);
      return simple(301, "Moved Permanently", "The folder is at " + location, true, {{"Location", location}});
    }
    bool found = false;
    // Tried in this order; the first regular file wins and sitePath grows with it, so "/docs"
    // becomes "/docs/default.asp" and "/" becomes "/default.asp" for the checks below and for the
    // page.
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
    // ServeStatic writes the byte count and status into answer for the log, and its result decides
    // whether the connection stays open.
    bool keep = ServeStatic(stream, physical, head, keepAlive, &answer.bytes, &answer.status);
    return finish(keep, "");
  }

  RequestInfo info;
  info.method = answer.method;
  info.target = target;
  info.path = sitePath;
  info.query = query;
  info.protocol = protocol;
  // Each header is kept twice, as a name/value pair and in the raw "Name: value\r\n" text, in the
  // order received.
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

  return ServePage(cx, answer, std::move(info), sitePath);
}

// The fd is first assigned as IPv4; if asio refuses, the family is read with getsockname and the
// assign is retried. If that fails too, the function returns while the UniqueFd still owns the
// descriptor.
void ServeConnection(ConnectionContext& cx, UniqueFd fd) {
  asio::io_context io;
  error_code ec;
  tcp::socket socket(io);
  socket.assign(tcp::v4(), fd.get(), ec);
  if (ec) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
    if (ec) return;
  }
  (void)fd.Release();  // the socket owns it now
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);  // TimedStream waits itself, with its time-outs
  if (ec) {
    socket.close(ec);
    return;
  }
  // A failed peer lookup is logged as "-" with port 0 instead of ending the connection.
  auto remoteEp = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string("-") : remoteEp.address().to_string();
  std::uint16_t remotePort = ec ? 0 : remoteEp.port();
  auto local = socket.local_endpoint(ec);
  TimedStream stream(socket, cx.stopping);
  beast::flat_buffer buffer;
  // Only a connection's first request gets the first-request wait; each true result serves another
  // request on the same stream and buffer, so pipelined bytes carry over.
  bool first = true;
  while (ServeRequest(cx, stream, buffer, remote, remotePort, local, first)) first = false;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

// Each worker blocks on queueReady_ until a socket is queued or stopping_ is set, serves that one
// connection to its end, then waits again.
void HttpServer::WorkerLoop() {
  // Objects are apartment-threaded: each worker is its own apartment.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // othersWaiting lets a kept-alive connection in ServeRequest give up this worker while sockets
  // are queued; it takes queueMutex_ itself.
  ConnectionContext cx{settings_, cache_, application_, stopping_, [this] {
                         std::lock_guard<std::mutex> guard(queueMutex_);
                         return !queue_.empty();
                       },
                       realRoot_};
  while (true) {
    UniqueFd fd;
    {
      std::unique_lock<std::mutex> guard(queueMutex_);
      queueReady_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      // Checked before the queue, so once stopping_ is set a worker leaves even with sockets still
      // queued; Stop clears those.
      if (stopping_) break;
      fd = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      ServeConnection(cx, std::move(fd));
    } catch (const std::exception& e) {
      // Out of memory or a fault in one connection ends that connection only.
      std::lock_guard<std::mutex> guard(LogMutex());
      std::fprintf(stdout, "%s connection dropped: %s\n", LogTime().c_str(), e.what());
      std::fflush(stdout);
    }
  }
  CoUninitialize();
}

}  // namespace velk::asp
