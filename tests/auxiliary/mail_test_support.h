// Peers of the mail tests: Python's email package reading what we write
// (mime_peer_summary.py), a real SMTP server (aiosmtpd, smtp_peer_server.py)
// and a real DNS server (dnsmasq) started on loopback ports, a scripted SMTP
// server for replies that real servers do not give on demand, and a test CA.
//
// Every server listens on 127.0.0.1 only and is stopped by its destructor.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"
#include "tests/support/run_command.h"
#include "tests/shared/client_test_support.h"
#include "tests/upload/upload_test_support.h"

namespace mail_test {

using upload_test::ReadFileBytes;
using upload_test::RunCommand;
using upload_test::TempFolder;
using upload_test::WriteFileBytes;

inline std::string SourceDir() { return VELK_MAIL_SOURCE_DIR; }
inline const char* Python() { return "/usr/bin/python3"; }

inline bool HavePython(const char* module) {
  return std::system((std::string(Python()) + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string Utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 63)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 63)));
      out.push_back(static_cast<char>(0x80 | (c & 63)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 63)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 63)));
      out.push_back(static_cast<char>(0x80 | (c & 63)));
    }
  }
  return out;
}

inline std::string Sha256(const std::string& bytes, const TempFolder& folder) {
  const std::string path = folder / "sha-input";
  WriteFileBytes(path, bytes);
  std::string out = RunCommand("sha256sum '" + path + "'");
  return out.substr(0, out.find(' '));
}

// What Python's email package read from a message file: one row per item
// (see mime_peer_summary.py).
using Summary = std::vector<std::vector<std::string>>;

inline Summary PeerSummary(const std::string& path) {
  const std::string text =
      RunCommand(std::string(Python()) + " '" + SourceDir() + "/tests/auxiliary/mime_peer_summary.py' '" + path + "' 2>&1");
  Summary rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    rows.push_back(fields);
  }
  return rows;
}

// The rows whose first field is kind.
inline Summary Rows(const Summary& summary, const std::string& kind) {
  Summary out;
  for (const auto& row : summary)
    if (!row.empty() && row[0] == kind) out.push_back(row);
  return out;
}

// A child process with its output in a log file; stopped with SIGTERM.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv and waits up to 30 s (Python starting on a loaded machine)
  // for ready to appear in its output; a program that is not ready by then
  // is ended, so that a retry does not leave it running.
  bool Start(const std::vector<std::string>& argv, const std::string& log, const std::string& ready) {
    log_ = log;
    pid_ = fork();
    if (pid_ == 0) {
      if (std::freopen(log.c_str(), "w", stdout) == nullptr) _exit(126);
      dup2(fileno(stdout), 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    for (int i = 0; i < 600; ++i) {
      if (ReadFileBytes(log).find(ready) != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    return false;
  }
  void Stop() { StopProcess(pid_); }
  std::string Log() const { return ReadFileBytes(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// aiosmtpd on a free loopback port, writing what it receives to spool/.
class SmtpPeer {
 public:
  struct Options {
    std::string cert, key;   // STARTTLS offered when set
    std::string login;       // "user:password": AUTH LOGIN checked
    bool plainAuth = false;  // AUTH allowed without TLS
    bool esmtp = true;       // the greeting names ESMTP
    bool discard = false;    // keeps nothing (bench)
  };
  SmtpPeer(const TempFolder& folder, const Options& options) : spool_(folder / "spool") {
    std::filesystem::create_directories(spool_);
    std::vector<std::string> argv{Python(), SourceDir() + "/tests/auxiliary/smtp_peer_server.py", "--spool", spool_};
    if (!options.cert.empty()) argv.insert(argv.end(), {"--cert", options.cert, "--key", options.key});
    if (!options.login.empty()) argv.insert(argv.end(), {"--login", options.login});
    if (options.plainAuth) argv.push_back("--plain-auth");
    if (!options.esmtp) argv.push_back("--no-esmtp");
    if (options.discard) argv.push_back("--discard");
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      const unsigned short port = FreePort();
      std::vector<std::string> full = argv;
      full.insert(full.end(), {"--port", std::to_string(port)});
      if (process_.Start(full, folder / ("smtp-peer-" + std::to_string(port) + ".log"), "ready")) port_ = port;
    }
  }
  unsigned short Port() const { return port_; }
  // The spooled messages, oldest first: (NNNNN.eml path, NNNNN.env text).
  std::vector<std::pair<std::string, std::string>> Messages() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (int n = 1;; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "%05d", n);
      const std::string base = spool_ + "/" + name;
      if (!std::filesystem::exists(base + ".env")) break;
      out.emplace_back(base + ".eml", ReadFileBytes(base + ".env"));
    }
    return out;
  }
  std::string Log() const { return process_.Log(); }

 private:
  std::string spool_;
  ChildProcess process_;
  unsigned short port_ = 0;
};

// dnsmasq on a free loopback UDP port, answering for the names under .test
// from its own options only (no /etc files, no upstream servers).
class DnsPeer {
 public:
  DnsPeer(const TempFolder& folder, const std::vector<std::string>& records) {
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      const unsigned short port = FreePort();
      std::vector<std::string> argv{"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                    "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                                    "--port=" + std::to_string(port), "--pid-file=", "--local=/test/",
                                    "--log-queries"};
      if (geteuid() == 0) argv.push_back("--user=root");
      argv.insert(argv.end(), records.begin(), records.end());
      if (process_.Start(argv, folder / ("dnsmasq-" + std::to_string(port) + ".log"), "cleared cache")) port_ = port;
    }
  }
  unsigned short Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return process_.Log(); }

 private:
  ChildProcess process_;
  unsigned short port_ = 0;
};

// A scripted SMTP server: a greeting, then one reply per command. A rule
// matches a command by its first word ("RCPT" also by "RCPT TO:<address>").
// "DATA" answers 354 and then the message end gets the "." rule's reply.
// A reply "<drop>" closes the connection, "<silent>" never answers.
struct ScriptedSmtp {
  std::string greeting = "220 scripted ESMTP ready\r\n";
  std::map<std::string, std::string> replies;
  // Drops the connection after this many bytes of the message (0: never).
  std::size_t dropAfterBytes = 0;
  // Everything the client sent, as one text (for the tests to read).
  std::shared_ptr<std::string> received = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();

  std::string Received() const {
    std::lock_guard<std::mutex> guard(*lock);
    return *received;
  }

  std::function<void(int, const std::atomic<bool>&)> Handler() const {
    ScriptedSmtp script = *this;
    return [script](int fd, const std::atomic<bool>& stop) {
      auto reply = [&](const std::string& key, const std::string& fallback) -> bool {
        const auto it = script.replies.find(key);
        const std::string text = it == script.replies.end() ? fallback : it->second;
        if (text == "<drop>") return false;
        if (text == "<silent>") {
          client_test::WaitForCloseOr(fd, stop);
          return false;
        }
        return client_test::WriteAll(fd, text);
      };
      if (!reply("GREETING", script.greeting)) return;
      for (;;) {
        const std::string line = client_test::ReadUntil(fd, "\r\n");
        if (line.empty()) return;
        {
          std::lock_guard<std::mutex> guard(*script.lock);
          *script.received += line;
        }
        std::string verb = line.substr(0, line.find_first_of(" \r"));
        for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string key = verb;
        if (verb == "RCPT") {
          const std::string whole = line.substr(0, line.size() - 2);
          if (script.replies.count(whole)) key = whole;
        }
        if (verb == "QUIT") {
          reply("QUIT", "221 bye\r\n");
          return;
        }
        if (verb == "DATA") {
          if (!reply("DATA", "354 go ahead\r\n")) return;
          if (script.replies.count("DATA") && script.replies.at("DATA").compare(0, 3, "354") != 0) continue;
          std::string message;
          if (script.dropAfterBytes > 0) {
            while (message.size() < script.dropAfterBytes) {
              char buffer[4096];
              const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
              if (n <= 0) break;
              message.append(buffer, static_cast<std::size_t>(n));
            }
            return;  // dropped mid-DATA
          }
          message = client_test::ReadUntil(fd, "\r\n.\r\n");
          {
            std::lock_guard<std::mutex> guard(*script.lock);
            *script.received += message;
          }
          if (!reply(".", "250 queued\r\n")) return;
          continue;
        }
        const char* fallback = verb == "EHLO"       ? "250-scripted\r\n250-AUTH LOGIN\r\n250 OK\r\n"
                               : verb == "AUTH"     ? "334 VXNlcm5hbWU6\r\n"
                               : verb == "STARTTLS" ? "454 not here\r\n"
                                                    : "250 OK\r\n";
        // The lines after AUTH LOGIN carry no verb: the user's line gets 334,
        // the password's 235.
        if (script.replies.count(key) == 0 && verb != "HELO" && verb != "EHLO" && verb != "MAIL" && verb != "RCPT" &&
            verb != "AUTH" && verb != "RSET" && verb != "NOOP" && verb != "STARTTLS") {
          static thread_local int authLines = 0;
          fallback = (authLines++ % 2 == 0) ? "334 UGFzc3dvcmQ6\r\n" : "235 ok\r\n";
          key = "AUTHLINE";
        }
        if (!reply(key, fallback)) return;
      }
    };
  }
};

}  // namespace mail_test
