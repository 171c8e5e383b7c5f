#include "host/http/http_server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "host/pages/global_asa.h"
#include "host/http/http_connection.h"
#include "platform/asp/text_codec.h"
#include "platform/com/runtime.h"
#include "platform/win32/errors.h"
#include "platform/win32/utf.h"

namespace velk::asp {

using namespace httpd;

namespace {

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && EqualsNoCase(s.substr(s.size() - tail.size()), tail);
}

// Pages a worker keeps as found (ConnectionContext::knownPages); past this
// it starts again.
constexpr std::size_t kMaxKnownPages = 4096;

// Watches the site's folder and every folder of sitePath's way (the last
// part is the file); false when one cannot be watched.
bool WatchWayTo(SiteWatch& watch, const std::string& realRoot, const std::string& sitePath) {
  if (!watch.Watch(realRoot)) return false;
  for (std::size_t slash = sitePath.find('/', 1); slash != std::string::npos; slash = sitePath.find('/', slash + 1)) {
    if (!watch.Watch(realRoot + sitePath.substr(0, slash))) return false;
  }
  return true;
}

// Whether path, its links resolved, is real (no link on the way).
bool RealPathIs(const std::string& path, const std::string& real) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  const bool same = resolved != nullptr && real == resolved;
  std::free(resolved);
  return same;
}

std::string TrimRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

HttpServer::HttpServer(ServerSettings settings)
    : settings_(std::move(settings)), cache_(TrimRoot(settings_.root), settings_.defaultLanguage, settings_.codePage) {
  cache_.AllowParentPaths(settings_.parentPaths);
  settings_.root = TrimRoot(settings_.root);
  impl_ = std::make_unique<Impl>(settings_, stopping_);
}

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Start() {
  struct stat st {};
  if (settings_.root.empty() || stat(settings_.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status::Error(ERROR_PATH_NOT_FOUND, Utf8ToUtf16("the site root '" + settings_.root + "' is not a folder"));
  }
  if (settings_.threads < 1) {
    int processors = 1;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = std::max(CPU_COUNT(&set), 1);
    settings_.threads = std::min(processors * ServerSettings::kWorkersPerProcessor, ServerSettings::kMaxWorkers);
  }
  Status listening = impl_->Listen(settings_.listen, settings_.port, boundPort_);
  if (!listening.ok()) return listening;
  if (char* real = ::realpath(settings_.root.c_str(), nullptr)) {
    realRoot_ = real;
    std::free(real);
    rootFd_ = UniqueFd(::open(realRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // A folder not made yet counts where it will be made.
  for (const std::string& folder : settings_.noExecute) {
    std::string physical = (realRoot_.empty() ? settings_.root : realRoot_) + (folder == "/" ? "" : folder);
    char* real = ::realpath(physical.c_str(), nullptr);
    realNoExecute_.push_back(real ? std::string(real) : physical);
    std::free(real);
  }
  // The folders are watched by their real names: only when the root is one.
  if (!realRoot_.empty() && realRoot_ == settings_.root) watch_ = std::make_unique<SiteWatch>();
  RunGlobalAsaEvent("Application_OnStart");
  applicationStarted_ = true;
  impl_->Run(rootFd_.get(), watch_.get());
  for (int i = 0; i < settings_.threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  return Status::Ok();
}

void HttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  impl_->Shutdown();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  impl_->Join();
  if (applicationStarted_) RunGlobalAsaEvent("Application_OnEnd");
}

void HttpServer::RunGlobalAsaEvent(const char* event) {
  std::string error;
  if (!RunApplicationEvent(cache_, application_, MakePageSettings(settings_, cache_), settings_.defaultLanguage, event,
                           error)) {
    std::lock_guard<std::mutex> guard(LogMutex());
    std::fprintf(stderr, "velkhost: global.asa %s failed: %s\n", event, error.c_str());
  }
}

bool httpd::SplitTarget(const std::string& target, std::string& rawPath, std::string& query, std::string& sitePath) {
  std::size_t qmark = target.find('?');
  rawPath = target.substr(0, qmark);
  query = qmark == std::string::npos ? std::string() : target.substr(qmark + 1);
  std::string decoded = UrlDecode(rawPath, false);
  return decoded.find('\0') == std::string::npos && NormalizeSitePath(decoded, sitePath);
}

bool httpd::NamesPage(std::string_view sitePath) { return EndsWithNoCase(sitePath, ".asp"); }

bool httpd::HoldsPageSource(std::string_view sitePath) {
  return NamesPage(sitePath) || EndsWithNoCase(sitePath, ".inc") || EndsWithNoCase(sitePath, ".asa");
}

bool httpd::ServeRequest(ConnectionContext& cx, Connection& connection) {
  const MinRates rates{cx.settings.minBodyRate, cx.settings.minSendRate, cx.settings.rateGraceSeconds,
                       cx.settings.rateWindowSeconds};
  TimedStream stream(connection.fd, cx.stopping, cx.settings.bodyTimeoutSeconds, cx.settings.sendTimeoutSeconds,
                     rates);
  stream.SetUnwatch([&connection] { return connection.Unwatch(); });
  beast::flat_buffer& buffer = connection.buffer;
  Parser& parser = *connection.parser;
  const std::string& remote = connection.remote;
  std::uint16_t remotePort = connection.remotePort;
  const tcp::endpoint& local = connection.local;
  auto start = connection.start;
  // Set for this request alone.
  const std::optional<std::uint64_t> countAtArrival = std::exchange(cx.countAtArrival, std::nullopt);
  const std::uint64_t watchMark = std::exchange(connection.watchMark, std::numeric_limits<std::uint64_t>::max());

  auto& req = parser.get();
  RequestAnswer answer(stream, buffer, parser, remote, start);
  // The loop's "100 Continue" is finished before any answer, whichever it is.
  answer.continueSent = connection.continueSent;
  if (answer.continueSent > 0 && answer.continueSent < kContinueAnswer.size()) {
    if (!WriteAll(stream, kContinueAnswer.substr(answer.continueSent))) return false;
    answer.continueSent = kContinueAnswer.size();
  }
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
  std::string rawPath, query, sitePath;
  if (!SplitTarget(target, rawPath, query, sitePath)) {
    return simple(400, "Bad Request", "The path is not valid.", false);
  }
  std::string physical = cx.settings.root + (sitePath == "/" ? "" : sitePath);
  // A static file inside the site: a small one kept in memory costs a stat;
  // otherwise one open that checks the way there, one fstat. Anything else (a
  // folder, a page, a missing file, a link the kernel would not follow
  // beneath the root) is decided below.
  if (!HoldsPageSource(sitePath)) {
    const bool readOnly = req.method() == http::verb::get || head;
    auto notAllowed = [&] {
      return simple(405, "Method Not Allowed", "Static files answer GET and HEAD only.", true,
                    {{"Allow", "GET, HEAD"}});
    };
    if (auto kept = cx.files.Find(cx.rootFd, sitePath)) {
      if (!readOnly) return notAllowed();
      return finish(ServeKeptFile(stream, *kept, head, keepAlive, &answer.bytes, &answer.status), "");
    }
    if (UniqueFd fd = OpenBeneathRoot(cx.rootFd, sitePath)) {
      struct stat fst {};
      if (fstat(fd.get(), &fst) == 0 && S_ISREG(fst.st_mode)) {
        if (!readOnly) return notAllowed();
        // A file of a folder where nothing runs leaves as a download, and is
        // never kept (the loop answers kept files as they are).
        const bool download = !cx.noExecute.empty() && InFolders(cx.noExecute, RealPathOf(fd.get()));
        if (!download) {
          if (auto kept = cx.files.Keep(sitePath, fd.get(), fst)) {
            return finish(ServeKeptFile(stream, *kept, head, keepAlive, &answer.bytes, &answer.status), "");
          }
        }
        bool keep = ServeStaticFile(stream, fd.get(), fst, sitePath, head, keepAlive, &answer.bytes, &answer.status,
                                    download);
        return finish(keep, "");
      }
    }
  }
  // A page this worker has found before, in folders unchanged since, is
  // taken as it was found; else the count is read before the folders are
  // watched and the file looked at (SiteWatch).
  struct stat st {};
  bool known = false;
  bool watched = false;
  std::uint64_t countBefore = 0;
  if (cx.watch && NamesPage(sitePath) && !cx.realRoot.empty()) {
    auto at = cx.knownPages.find(sitePath);
    countBefore = countAtArrival ? *countAtArrival : cx.watch->CountSince(watchMark);
    if (at != cx.knownPages.end() && at->second.count == countBefore) {
      st = at->second.st;
      known = true;
    } else {
      if (at != cx.knownPages.end()) cx.knownPages.erase(at);
      watched = WatchWayTo(*cx.watch, cx.realRoot, sitePath);
    }
  }
  if (!known) {
    // lstat first: a file that is no link needs no second look, and the check
    // for links below then need not look at it again.
    bool exists = lstat(physical.c_str(), &st) == 0;
    bool plainFile = exists && !S_ISLNK(st.st_mode);
    if (exists && !plainFile) exists = stat(physical.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      plainFile = false;
      if (rawPath.back() != '/') {
        std::string location = rawPath + "/" + (query.empty() ? "" : "?" + query);
        return simple(301, "Moved Permanently", "The folder is at " + location, true, {{"Location", location}});
      }
      bool found = false;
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
    } else if (!exists || !S_ISREG(st.st_mode)) {
      return simple(404, "Not Found", "The file was not found.", true);
    }
    // Links may not lead out of the site.
    if (!InsideSite(cx.realRoot, sitePath, physical, plainFile)) {
      return simple(404, "Not Found", "The file was not found.", true);
    }

    // Includes and the application file hold page source: never sent as files.
    if (EndsWithNoCase(sitePath, ".inc") || EndsWithNoCase(sitePath, ".asa")) {
      return simple(404, "Not Found", "The file was not found.", true);
    }
    // In a folder where nothing runs (decided where the file really is; one
    // that cannot be resolved counts as inside).
    bool noExecute = false;
    if (!cx.noExecute.empty()) {
      char* real = ::realpath(physical.c_str(), nullptr);
      noExecute = !real || InFolders(cx.noExecute, real);
      std::free(real);
    }
    if (!NamesPage(sitePath)) {
      if (req.method() != http::verb::get && !head) {
        return simple(405, "Method Not Allowed", "Static files answer GET and HEAD only.", true, {{"Allow", "GET, HEAD"}});
      }
      bool keep = ServeStatic(stream, physical, head, keepAlive, &answer.bytes, &answer.status, noExecute);
      return finish(keep, "");
    }
    if (noExecute) {
      return simple(403, "Forbidden", "Pages in this folder do not run.", true);
    }

    // Kept when nothing on the way is a link (the watched folders are the
    // ones the path goes through) and the page runs here.
    if (watched && plainFile && !noExecute && S_ISREG(st.st_mode) && NamesPage(sitePath) &&
        RealPathIs(physical, cx.realRoot + sitePath)) {
      if (cx.knownPages.size() >= kMaxKnownPages) cx.knownPages.clear();
      cx.knownPages[sitePath] = ConnectionContext::KnownPage{st, countBefore};
    }
  }

  RequestInfo info;
  info.method = answer.method;
  info.target = target;
  info.path = sitePath;
  info.query = query;
  info.protocol = protocol;
  for (auto& field : req) {
    info.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    info.rawHeaders += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
  }
  info.remoteAddress = remote;
  info.remotePort = remotePort;
  info.localAddress = connection.localAddress;
  info.localPort = local.port();
  info.physicalPath = physical;
  info.siteRoot = cx.settings.root;

  const long long pageStamp =
      PageCache::StampOf(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                         static_cast<long long>(st.st_size));
  return ServePage(cx, answer, std::move(info), sitePath, pageStamp);
}

void HttpServer::WorkerLoop() {
  // Objects are apartment-threaded: each worker is its own apartment.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ConnectionContext cx{settings_,    cache_,        application_, stopping_,
                       realRoot_,    rootFd_.get(), impl_->files, realNoExecute_, watch_.get(), {}, {}};
  // Calls this worker back from a wait on its connection's next request.
  UniqueFd recall(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  Impl::IdleWorker idle;
  while (std::shared_ptr<Connection> connection = impl_->NextRequest(idle)) {
    bool keep = false;
    try {
      // A kept connection whose client sends its next request at once stays here.
      bool again = false;
      do {
        keep = false;
        keep = ServeRequest(cx, *connection);
      } while (keep && impl_->NextOnWorker(*connection, std::exchange(again, true), recall.get(), cx.watch,
                                            cx.countAtArrival));
    } catch (const std::exception& e) {
      // Out of memory or a fault in one request ends that connection only.
      LogServer(std::string("connection dropped: ") + e.what());
    }
    impl_->Done(std::move(connection), keep);
  }
  CoUninitialize();
}

}  // namespace velk::asp
