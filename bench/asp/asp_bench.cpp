// asp_bench [--seconds 5] [--rounds 3] [--connections 8] [--wrk-threads 2] [--host-threads 8]
//           [--nginx-workers auto] [--file-bytes 4096] [--velkhost PATH]
//           [--nginx PATH] [--php-fpm PATH] [--node PATH] [--wrk PATH]
//           [--upload-mib 1024] [--parallel 8] [--parallel-mib 100] [--upload-runs 3]
//
// With --connections 1000 the same cases run with 1,000 keep-alive
// connections (velkhost holds a worker only while it serves a request).
//
// Then, when the upload component is built, uploads: one body of
// --upload-mib MiB and --parallel bodies of --parallel-mib MiB at once,
// stored by a page (UploadSingle) on velkhost and by nginx's PUT (its DAV
// module) beside it, after one uncounted run of each, in --upload-runs
// alternating pairs (each first in every other pair); the median throughput
// of each, the median of the pairs' ratios beside the goal (at least 1.00x,
// as save_bench), the CPU time each server spent per GiB (median over the
// runs) and every run's throughput (--upload-mib 0 leaves them out).
//
// Requests per second of velkhost for a trivial page (<%= "hello" %>) beside
// the same page in PHP (php-fpm behind nginx over FastCGI) and a Node http
// server answering "hello", and of a static file beside nginx serving it.
// Everything runs on this machine on 127.0.0.1 only: each server on a free
// port, with a temporary site, nginx prefix and php-fpm configuration, loaded
// with wrk (Debian's wrk) for a bounded time per case. The cases take turns
// (round after round, in reverse order every other round), so that each round
// is a set of alternating pairs and a machine shared with other work slows
// them alike; the table gives each case's median over the rounds, the CPU time
// its server processes used per request (all processes of the server: nginx
// and php-fpm for the PHP page), and per goal the median of the rounds'
// ratios, "not met" beside one it misses (the page's CPU per request against
// node's: at most 1.00x). php-fpm runs its pool as
// Debian configures it: the pm settings of the installed
// /etc/php/*/fpm/pool.d/www.conf, else the package's (pm = dynamic,
// max_children 5, start_servers 2, min_spare_servers 1, max_spare_servers 3). velkhost's resident
// memory is read after the first round (every worker thread has its heap
// then) and after the last, with the number of pages served between. Stops everything it started and removes the
// temporary folder. Exit code 1 when a server did not start or a case failed
// (wrong first answer, errors or non-2xx answers under load); a peer that is
// not installed (php-fpm, node) leaves its case and ratio out.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  int seconds = 5;
  int rounds = 3;
  std::string phpFpm = "/usr/sbin/php-fpm8.2";
  std::string node = "/usr/bin/node";
  int connections = 8;
  int uploadMib = 1024;
  int parallel = 8;
  int parallelMib = 100;
  int uploadRuns = 3;
  int wrkThreads = 2;
  int hostThreads = 8;
  std::string nginxWorkers = "auto";  // as Debian configures nginx: a worker per core
  int fileBytes = 4096;
  std::string velkhost = VELKHOST_PROGRAM;
  std::string nginx = "/usr/sbin/nginx";
  std::string wrk = "/usr/bin/wrk";
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A child process with its output in a file; stopped with SIGTERM (then
// SIGKILL after two seconds) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& output) {
    std::fflush(stdout);  // else the child would print what is buffered here once more
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // no terminal signals: the bench stops its children itself
      FILE* out = std::freopen(output.c_str(), "w", stdout);
      (void)out;
      dup2(fileno(stdout), 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end; its exit code (-1 when it did not exit).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 40; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// One GET on a fresh connection: the status code and the body (the answer is
// read until the server closes).
std::optional<std::pair<int, std::string>> Get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  // HTTP/1.0, so that every server answers with a plain body (no chunks).
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  std::size_t end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12 || end == std::string::npos) return std::nullopt;
  return std::make_pair(std::atoi(answer.c_str() + 9), answer.substr(end + 4));
}

// Waits until the port answers a request (or the child exits, or 10 s pass).
bool WaitServing(Child& child, int port) {
  for (int i = 0; i < 200; ++i) {
    if (!child.Running()) return false;
    if (Get(port, "/").has_value()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// CPU time (clock ticks) of every process in the process group (a server
// started by Child leads a group of its own; its workers join it).
long long GroupCpuTicks(pid_t group) {
  long long ticks = 0;
  if (group <= 0) return 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadFile(fs::path("/proc") / e->d_name / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long values[13] = {};
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    for (int i = 0; i < 13 && (fields >> field); ++i) values[i] = std::atoll(field.c_str());
    if (values[2] == group) ticks += values[11] + values[12];
  }
  closedir(proc);
  return ticks;
}

// Resident memory of a process in KiB (VmRSS), or -1.
long ResidentKiB(pid_t pid) {
  std::string status = ReadFile(fs::path("/proc") / std::to_string(pid) / "status");
  std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

struct Figures {
  bool ok = false;
  double requestsPerSecond = 0;
  std::string latency;
  long requests = 0;
  std::string problem;
};

// Runs wrk for the bounded time and reads its summary.
Figures Load(const Options& o, const fs::path& work, int port, const std::string& path) {
  Figures f;
  fs::path out = work / "wrk.out";
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  {
    Child wrk({o.wrk, "-t", std::to_string(o.wrkThreads), "-c", std::to_string(o.connections), "-d",
               std::to_string(o.seconds) + "s", "--timeout", "5s", url},
              out);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds + 20);
    while (wrk.Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (wrk.Running()) f.problem = "wrk did not finish in time";
  }
  std::string text = ReadFile(out);
  std::istringstream lines(text);
  std::string line;
  long bad = 0, errors = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") {
      words >> f.requestsPerSecond;
      f.ok = true;
    } else if (first == "Latency") {
      words >> f.latency;
    } else if (line.find("requests in") != std::string::npos) {
      f.requests = std::atol(line.c_str());
    } else if (first == "Non-2xx") {
      bad = std::atol(line.c_str() + line.rfind(' ') + 1);
    } else if (first == "Socket") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      for (const char* kind : {"connect ", "read ", "write ", "timeout "}) {
        std::size_t at = line.find(kind);
        if (at != std::string::npos) errors += std::atol(line.c_str() + at + std::strlen(kind));
      }
    }
  }
  if (!f.ok && f.problem.empty()) f.problem = "no figures from wrk: " + text;
  if (bad > 0) f.problem = std::to_string(bad) + " answers were not 2xx/3xx";
  if (errors > 0) f.problem += (f.problem.empty() ? "" : "; ") + std::to_string(errors) + " socket errors";
  if (!f.problem.empty()) f.ok = false;
  return f;
}

// Registers the upload component in a registry of the bench's own, which
// velkhost (started after this) reads. False when it is not built.
bool RegisterUploadComponent(const fs::path& work) {
#if defined(VELK_UPLOAD_LIBRARY) && defined(VELKREGSVR_PROGRAM)
  fs::create_directories(work / "registry");
  setenv("VELK_REGISTRY_DIR", (work / "registry").c_str(), 1);
  std::string command = std::string(VELKREGSVR_PROGRAM) + " /s '" + VELK_UPLOAD_LIBRARY + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
#else
  (void)work;
  return false;
#endif
}

// A body file of the given size (a pattern, never compressible to nothing).
void WriteBody(const fs::path& path, int mib) {
  std::ofstream out(path, std::ios::binary);
  std::string piece(1 << 20, '\0');
  for (int m = 0; m < mib; ++m) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(m)) >> 5);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
}

// Uploads `count` copies of the body at once with curl (PUT with a file-name
// header); the seconds until the last is stored, or -1 when one failed or
// was not stored whole in `store` (named name0, name1, ...).
double Upload(const fs::path& work, const fs::path& body, int count, const std::string& url, const fs::path& store,
              const std::string& name) {
  std::vector<std::unique_ptr<Child>> curls;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::string file = name + std::to_string(i) + ".bin";
    std::string target = url;
    if (target.back() == '/') target += file;
    curls.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-T", body.string(),
                                 "-H", "file-name: " + file, "-H", "Content-Type: application/octet-stream", target},
        work / ("curl" + std::to_string(i) + ".out")));
  }
  bool ok = true;
  for (auto& c : curls) ok = c->Wait() == 0 && ok;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uintmax_t size = fs::file_size(body);
  for (int i = 0; i < count; ++i) {
    std::string code = ReadFile(work / ("curl" + std::to_string(i) + ".out"));
    fs::path stored = store / (name + std::to_string(i) + ".bin");
    std::error_code ec;
    if (code[0] != '2' || fs::file_size(stored, ec) != size) {
      if (ok) std::fprintf(stderr, "asp_bench: upload to %s answered %s\n", url.c_str(), code.c_str());
      ok = false;
    }
    fs::remove(stored, ec);
  }
  return ok ? seconds : -1;
}

// The process manager lines (pm = ..., pm.* = ...) of Debian's www pool
// beside the php-fpm program (/usr/sbin/php-fpm8.2 reads /etc/php/8.2/fpm),
// else of any installed version, else the package's own.
std::string DebianPoolManager(const std::string& phpFpm) {
  std::vector<fs::path> candidates;
  const std::string name = fs::path(phpFpm).filename().string();
  if (name.rfind("php-fpm", 0) == 0 && name.size() > 7) candidates.push_back(fs::path("/etc/php") / name.substr(7) / "fpm/pool.d/www.conf");
  std::error_code ec;
  for (const auto& version : fs::directory_iterator("/etc/php", ec)) candidates.push_back(version.path() / "fpm/pool.d/www.conf");
  for (const fs::path& conf : candidates) {
    std::ifstream in(conf);
    std::string line, lines;
    while (std::getline(in, line)) {
      if (line.rfind("pm =", 0) == 0 || line.rfind("pm.", 0) == 0) lines += line + "\n";
    }
    if (lines.find("pm =") != std::string::npos) return lines;
  }
  return "pm = dynamic\npm.max_children = 5\npm.start_servers = 2\npm.min_spare_servers = 1\npm.max_spare_servers = 3\n";
}

int Number(const char* text, int min, int max) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end || v < min || v > max) {
    std::fprintf(stderr, "asp_bench: '%s' is not a number from %d to %d\n", text, min, max);
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--seconds") o.seconds = Number(v, 1, 60);
    else if (a == "--connections") o.connections = Number(v, 1, 20000);
    else if (a == "--upload-mib") o.uploadMib = Number(v, 0, 16384);
    else if (a == "--parallel") o.parallel = Number(v, 1, 64);
    else if (a == "--parallel-mib") o.parallelMib = Number(v, 1, 4096);
    else if (a == "--upload-runs") o.uploadRuns = Number(v, 1, 20);
    else if (a == "--wrk-threads") o.wrkThreads = Number(v, 1, 16);
    else if (a == "--host-threads") o.hostThreads = Number(v, 1, 256);
    else if (a == "--nginx-workers") o.nginxWorkers = std::string(v) == "auto" ? std::string(v) : std::to_string(Number(v, 1, 64));
    else if (a == "--rounds") o.rounds = Number(v, 1, 100);
    else if (a == "--php-fpm") o.phpFpm = v;
    else if (a == "--node") o.node = v;
    else if (a == "--file-bytes") o.fileBytes = Number(v, 1, 64 << 20);
    else if (a == "--velkhost") o.velkhost = v;
    else if (a == "--nginx") o.nginx = v;
    else if (a == "--wrk") o.wrk = v;
    else {
      std::fprintf(stderr, "asp_bench: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "asp_bench: option %s needs a value\n", argv[argc - 1]);
    return 2;
  }
  // wrk, velkhost and nginx each need a descriptor per connection.
  {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t want = static_cast<rlim_t>(o.connections) * 2 + 256;
    if (limit.rlim_cur < want) {
      limit.rlim_cur = std::min(want, limit.rlim_max);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  for (const std::string& program : {o.velkhost, o.nginx, o.wrk}) {
    if (access(program.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "asp_bench: %s is missing (Debian packages nginx-light and wrk)\n", program.c_str());
      return 1;
    }
  }
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/asp-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("asp_bench: mkdtemp");
    return 1;
  }
  fs::path work = tmpl;
  // nginx started by root serves from unprivileged workers: they must read the site.
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::path site = work / "site", prefix = work / "nginx";
  fs::create_directories(site);
  fs::create_directories(prefix / "logs");
  WriteFile(site / "hello.asp", "<%= \"hello\" %>");
  std::string file;
  for (int i = 0; static_cast<int>(file.size()) < o.fileBytes; ++i) file += "static line " + std::to_string(i) + "\n";
  file.resize(static_cast<std::size_t>(o.fileBytes));
  WriteFile(site / "static.txt", file);
  WriteFile(site / "index.html", "ok");
  // The uploads: stored by a page on velkhost, by PUT on nginx (whose
  // unprivileged workers must write the folder).
  fs::path hostStore = work / "host-store", nginxStore = site / "store";
  fs::create_directories(hostStore);
  fs::create_directories(nginxStore);
  fs::permissions(nginxStore, fs::perms::all);
  WriteFile(site / "store.asp",
            "<% var upload = Server.CreateObject(\"VELKUpload4.UploadSingle\");\n"
            "upload.Start(\"" + hostStore.string() + "\");\n"
            "upload.SaveAs(\"" + hostStore.string() + "/\" + String(upload.ClientFileName), true);\n"
            "Response.Write(upload.FileSize); %>");
  bool uploads = o.uploadMib > 0 && RegisterUploadComponent(work);

  bool havePhp = access(o.phpFpm.c_str(), X_OK) == 0;
  bool haveNode = access(o.node.c_str(), X_OK) == 0;
  if (!havePhp) std::fprintf(stderr, "asp_bench: %s is missing (Debian package php-fpm): no PHP case\n", o.phpFpm.c_str());
  if (!haveNode) std::fprintf(stderr, "asp_bench: %s is missing (Debian package nodejs): no Node case\n", o.node.c_str());
  WriteFile(site / "hello.php", "<?= \"hello\" ?>");
  int nginxPort = FreePort();
  int phpPort = FreePort();
  int nodePort = FreePort();
  // Access logs on both sides: velkhost logs one line per request as well.
  WriteFile(prefix / "nginx.conf",
            "worker_processes " + o.nginxWorkers +
                ";\n"
                "worker_rlimit_nofile " + std::to_string(o.connections * 2 + 256) + ";\n"
                "events { worker_connections " + std::to_string(std::max(1024, o.connections + 64)) + "; }\n"
                "http {\n"
                "  types { text/plain txt; text/html html; }\n"
                "  access_log " + (prefix / "logs" / "access.log").string() + ";\n"
                "  client_body_temp_path " + (prefix / "body").string() + ";\n"
                "  proxy_temp_path " + (prefix / "proxy").string() + ";\n"
                "  fastcgi_temp_path " + (prefix / "fastcgi").string() + ";\n"
                "  keepalive_requests 1000000;\n"
                "  server {\n"
                "    listen 127.0.0.1:" + std::to_string(nginxPort) + ";\n"
                "    root " + site.string() + ";\n"
                "    client_max_body_size 0;\n"
                "    location /store/ { dav_methods PUT; }\n"
                "    location ~ \\.php$ {\n"
                "      include /etc/nginx/fastcgi_params;\n"
                "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                "      fastcgi_pass 127.0.0.1:" + std::to_string(phpPort) + ";\n"
                "    }\n"
                "  }\n"
                "}\n");
  // php-fpm as Debian configures its pool.
  const std::string poolManager = DebianPoolManager(o.phpFpm);
  std::string poolSummary;
  for (std::size_t at = 0; at < poolManager.size();) {
    const std::size_t end = poolManager.find('\n', at);
    poolSummary += (poolSummary.empty() ? "" : ", ") + poolManager.substr(at, end - at);
    at = end + 1;
  }
  WriteFile(prefix / "php-fpm.conf",
            "[global]\n"
            "pid = " + (prefix / "php-fpm.pid").string() + "\n"
            "error_log = " + (prefix / "logs" / "php-fpm.log").string() + "\n"
            "daemonize = no\n"
            "[bench]\n"
            "user = nobody\n"
            "group = nogroup\n"
            "listen = 127.0.0.1:" + std::to_string(phpPort) + "\n" +
            poolManager);
  // The Node server: the same answer as the page, with the same content type.
  WriteFile(work / "hello.js",
            "require('http').createServer(function (req, res) {\n"
            "  res.writeHead(200, {'Content-Type': 'text/html', 'Content-Length': 5});\n"
            "  res.end('hello');\n"
            "}).listen(" + std::to_string(nodePort) + ", '127.0.0.1');\n");

  int status = 0;
  {
    Child host({o.velkhost, "--root", site.string(), "--listen", "127.0.0.1", "--port", "0", "--threads",
                std::to_string(o.hostThreads), "--max-connections", std::to_string(o.connections + 64),
                "--max-connections-per-address", std::to_string(o.connections + 64)},
               work / "velkhost.log");
    int hostPort = 0;
    for (int i = 0; i < 200 && hostPort == 0 && host.Running(); ++i) {
      std::string log = ReadFile(work / "velkhost.log");
      std::size_t at = log.find("listening on 127.0.0.1:");
      if (at != std::string::npos && log.find('\n', at) != std::string::npos) hostPort = std::atoi(log.c_str() + at + 23);
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Child nginx({o.nginx, "-p", prefix.string(), "-c", (prefix / "nginx.conf").string(), "-e", "stderr", "-g",
                 "daemon off; pid " + (prefix / "nginx.pid").string() + "; error_log stderr;"},
                work / "nginx.log");
    std::vector<std::string> phpArgs = {o.phpFpm, "--nodaemonize", "--fpm-config", (prefix / "php-fpm.conf").string()};
    if (geteuid() == 0) phpArgs.push_back("--allow-to-run-as-root");
    std::optional<Child> php, node;
    if (havePhp) php.emplace(phpArgs, work / "php-fpm.out");
    if (haveNode) node.emplace(std::vector<std::string>{o.node, (work / "hello.js").string()}, work / "node.log");
    bool nginxUp = WaitServing(nginx, nginxPort);
    if (hostPort == 0) std::fprintf(stderr, "asp_bench: velkhost did not start:\n%s\n", ReadFile(work / "velkhost.log").c_str());
    if (!nginxUp) std::fprintf(stderr, "asp_bench: nginx did not start:\n%s\n", ReadFile(work / "nginx.log").c_str());
    if (node && !WaitServing(*node, nodePort)) {
      std::fprintf(stderr, "asp_bench: node did not start:\n%s\n", ReadFile(work / "node.log").c_str());
    }

    struct Case {
      const char* key;
      const char* name;
      int port;
      const char* path;
      std::string expect;
      std::vector<pid_t> groups;  // the server's process groups, for its CPU time
    };
    std::vector<Case> cases = {
        {"page", "velkhost page (<%= \"hello\" %>)", hostPort, "/hello.asp", "hello", {host.pid()}},
        {"static", "velkhost static file", hostPort, "/static.txt", file, {host.pid()}},
        {"nginx", "nginx static file", nginxPort, "/static.txt", file, {nginx.pid()}}};
    if (php) cases.push_back({"php", "php-fpm page behind nginx", nginxPort, "/hello.php", "hello", {nginx.pid(), php->pid()}});
    if (node) cases.push_back({"node", "node http server", nodePort, "/", "hello", {node->pid()}});

    std::printf("asp_bench: %d rounds of %d s per case, taking turns; %d keep-alive connections from %d wrk "
                "threads; velkhost %d threads, nginx %s workers, php-fpm pool as Debian's (%s), node 1 process; "
                "static file %d bytes; figures: medians over the rounds, ratios: median of the rounds' ratios\n",
                o.rounds, o.seconds, o.connections, o.wrkThreads, o.hostThreads, o.nginxWorkers.c_str(),
                poolSummary.c_str(), o.fileBytes);
    std::fflush(stdout);
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    std::map<std::string, std::vector<double>> rates, cpu;
    std::map<std::string, std::map<int, double>> roundRates, roundCpu;  // per case, per round
    std::map<std::string, std::string> problems;
    long rssFirst = -1;
    long pagesServed = 0;  // after the first round
    for (int round = 0; round < o.rounds; ++round) {
      std::vector<const Case*> order;
      for (const Case& c : cases) order.push_back(&c);
      if (round % 2 == 1) std::reverse(order.begin(), order.end());  // each side of a pair first in every other round
      for (const Case* pc : order) {
        const Case& c = *pc;
        if (problems.count(c.key)) continue;
        Figures f;
        if (c.port == 0) {
          f.problem = "server not running";
        } else if (auto first = Get(c.port, c.path); !first || first->first != 200 || first->second != c.expect) {
          f.problem = first ? "first answer was " + std::to_string(first->first) + " with the wrong body"
                            : "no answer";
        } else {
          long long before = 0, after = 0;
          for (pid_t g : c.groups) before += GroupCpuTicks(g);
          f = Load(o, work, c.port, c.path);
          for (pid_t g : c.groups) after += GroupCpuTicks(g);
          if (f.ok && f.requests > 0) {
            rates[c.key].push_back(f.requestsPerSecond);
            cpu[c.key].push_back(static_cast<double>(after - before) * 1e6 / ticksPerSecond / static_cast<double>(f.requests));
            roundRates[c.key][round] = rates[c.key].back();
            roundCpu[c.key][round] = cpu[c.key].back();
            if (std::string(c.key) == "page" && round > 0) pagesServed += f.requests;
          }
        }
        if (!f.ok) {
          problems[c.key] = f.problem;
          status = 1;
        }
        if (round == 0 && std::string(c.key) == "page") rssFirst = ResidentKiB(host.pid());
      }
    }
    long rssLast = ResidentKiB(host.pid());
    auto median = [](std::vector<double> v) {
      if (v.empty()) return 0.0;
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("%-34s %12s %14s %24s\n", "case", "requests/s", "CPU µs/req", "requests/s of the rounds");
    for (const Case& c : cases) {
      if (problems.count(c.key)) {
        std::printf("%-34s %12s  (%s)\n", c.name, "failed", problems[c.key].c_str());
        continue;
      }
      std::string each;
      for (double r : rates[c.key]) each += (each.empty() ? "" : " ") + std::to_string(static_cast<long>(r));
      std::printf("%-34s %12.0f %14.1f %24s\n", c.name, median(rates[c.key]), median(cpu[c.key]), each.c_str());
    }
    // cpuGoal: the most CPU per request a may use against b (0: none).
    auto ratio = [&](const char* label, const char* a, const char* b, double goal, double cpuGoal = 0) {
      std::vector<double> rateRatios, cpuRatios;
      for (const auto& [round, rate] : roundRates[a]) {
        auto other = roundRates[b].find(round);
        if (other == roundRates[b].end()) continue;
        rateRatios.push_back(rate / other->second);
        cpuRatios.push_back(roundCpu[a][round] / roundCpu[b][round]);
      }
      if (rateRatios.empty()) return;
      double r = median(rateRatios);
      double c = median(cpuRatios);
      char verdict[64];
      std::snprintf(verdict, sizeof verdict, " (goal >= %.2fx%s)", goal, r >= goal ? "" : " not met");
      char cpuVerdict[64] = "";
      if (cpuGoal > 0) {
        std::snprintf(cpuVerdict, sizeof cpuVerdict, " (goal <= %.2fx%s)", cpuGoal, c <= cpuGoal ? "" : " not met");
      }
      std::printf("%-46s %6.2fx requests/s%s, %5.2fx CPU per request%s\n", label, r, verdict, c, cpuVerdict);
    };
    ratio("velkhost page / php-fpm page behind nginx", "page", "php", 1.0);
    ratio("velkhost page / node http server", "page", "node", 0.8, 1.0);
    ratio("velkhost static file / nginx static file", "static", "nginx", 1.0);
    std::printf("velkhost resident memory: %ld KiB after the first round, %ld KiB after %ld more pages\n", rssFirst,
                rssLast, pagesServed);
    std::fflush(stdout);

    if (uploads && hostPort != 0 && nginxUp) {
      struct UploadCase {
        int count;
        int mib;
      };
      std::string hostUrl = "http://127.0.0.1:" + std::to_string(hostPort) + "/store.asp";
      std::string nginxUrl = "http://127.0.0.1:" + std::to_string(nginxPort) + "/store/";
      std::printf("\nuploads stored (%d alternating pairs, medians; ratio: median of the pairs' ratios, goal >= 1.00x): "
                  "velkhost page with UploadSingle, nginx PUT; "
                  "CPU s/GiB: the server's CPU time per GiB stored (median over the runs)\n",
                  o.uploadRuns);
      std::printf("%-26s %14s %14s %8s %12s %12s  %s\n", "case", "velkhost MiB/s", "nginx MiB/s", "ratio",
                  "velk CPU s/GiB", "nginx CPU s/GiB", "MiB/s of the runs (velkhost/nginx)");
      auto middle = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
      };
      for (UploadCase u : {UploadCase{1, o.uploadMib}, UploadCase{o.parallel, o.parallelMib}}) {
        fs::path body = work / ("body-" + std::to_string(u.mib) + ".bin");
        WriteBody(body, u.mib);
        // Neither server pays for the write-back of the body file or of the
        // last run's stored files.
        ::sync();
        std::vector<double> rateHost, rateNginx, pairRatios;
        std::vector<double> cpuHost, cpuNginx;
        std::string runs;
        bool failed = false;
        const double total = static_cast<double>(u.count) * u.mib;
        // The server's CPU seconds per GiB for one upload run.
        auto timed = [&](pid_t group, const std::string& url, const fs::path& store, const char* name,
                         std::vector<double>& cpuPerGib) {
          ::sync();
          const long long before = GroupCpuTicks(group);
          const double seconds = Upload(work, body, u.count, url, store, name);
          const long long after = GroupCpuTicks(group);
          cpuPerGib.push_back(static_cast<double>(after - before) / ticksPerSecond / (total / 1024));
          return seconds;
        };
        // One run of each first, not counted: the first upload after start
        // pays for memory the machine has not handed out yet.
        {
          std::vector<double> warmup;
          if (timed(host.pid(), hostUrl, hostStore, "h", warmup) <= 0 ||
              timed(nginx.pid(), nginxUrl, nginxStore, "n", warmup) <= 0)
            failed = true;
        }
        for (int run = 0; run < o.uploadRuns && !failed; ++run) {
          // Each goes first in every other run.
          double h = 0, n = 0;
          if (run % 2 == 0) {
            h = timed(host.pid(), hostUrl, hostStore, "h", cpuHost);
            n = timed(nginx.pid(), nginxUrl, nginxStore, "n", cpuNginx);
          } else {
            n = timed(nginx.pid(), nginxUrl, nginxStore, "n", cpuNginx);
            h = timed(host.pid(), hostUrl, hostStore, "h", cpuHost);
          }
          if (h <= 0 || n <= 0) failed = true;
          if (h > 0 && n > 0) {
            rateHost.push_back(total / h);
            rateNginx.push_back(total / n);
            pairRatios.push_back(n / h);  // the host's speed over nginx's
          }
          runs += (runs.empty() ? "" : " ") + std::to_string(static_cast<int>(h > 0 ? total / h : 0)) + "/" +
                  std::to_string(static_cast<int>(n > 0 ? total / n : 0));
        }
        std::string name = std::to_string(u.count) + " x " + std::to_string(u.mib) + " MiB";
        if (failed) {
          std::printf("%-26s %14s\n", name.c_str(), "failed");
          status = 1;
        } else {
          const double ratio = median(pairRatios);
          std::printf("%-26s %14.0f %14.0f %7.2fx %12.2f %12.2f  %s%s\n", name.c_str(), median(rateHost),
                      median(rateNginx), ratio, middle(cpuHost), middle(cpuNginx), runs.c_str(),
                      ratio >= 1.0 ? "" : "  (goal >= 1.00x) not met");
        }
        std::fflush(stdout);
        std::error_code removed;
        fs::remove(body, removed);
      }
      std::printf("velkhost resident memory after the uploads: %ld KiB\n", ResidentKiB(host.pid()));
    } else if (o.uploadMib > 0) {
      std::printf("\nuploads left out: the upload component (libvelkupload) is not built\n");
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
