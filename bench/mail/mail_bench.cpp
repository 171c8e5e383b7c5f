// Mail throughput: COUNT messages of about 100 KB (a short body and a 72 KB
// attachment), each composed anew and sent to a local server that discards
// them, over one connection and over a new connection per message, beside
// Python's email package and smtplib (the client peer) doing the same against
// the same server; and composition alone beside the email package. Each case
// runs in PAIRS alternating pairs (ours, Python; each first in every other
// pair). Prints the median messages per second of each side and the median of
// the pairs' ratios, our rate over Python's, beside the goal (at least 3x),
// "not met" beside one below it.
//
//   mail_bench [COUNT [aiosmtpd|sink [PAIRS]]]     (default 1000 aiosmtpd 3)
//
// The server is the real peer by default: aiosmtpd (Debian's python3-aiosmtpd,
// through the tests' server script, discarding what it takes). "sink" sends to
// the bench's own sink (smtp_sink.h) instead, to see the clients without the
// server's cost.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auxiliary/mail/mime_message_writer.h"
#include "auxiliary/mail/smtp_session.h"
#include "auxiliary/mail/velk_smtp.h"
#include "bench/mail/smtp_sink.h"
#include "platform/com/ptr.h"
#include "tests/support/loopback_port.h"

namespace {

const std::string kSource = VELK_MAIL_SOURCE_DIR;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  return out;
}

velk::ComPtr<velk::ComObject<CVelkSmtp>> Prepared(unsigned short port, const std::string& attachment) {
  velk::ComPtr<velk::ComObject<CVelkSmtp>> smtp;
  velk::NewObject<CVelkSmtp>(&smtp);
  smtp->put_ServerName(velk::Bstr(u"127.0.0.1").get());
  smtp->put_ServerPort(port);
  smtp->put_FromAddress(velk::Bstr(u"sender@velk.test").get());
  smtp->put_FromName(velk::Bstr(u"보내는 사람").get());
  std::u16string body;
  for (int i = 0; i < 20; ++i) body += u"본문입니다.\n";
  smtp->put_BodyText(velk::Bstr(body).get());
  smtp->AddToAddr(velk::Bstr(u"to@velk.test").get(), velk::Bstr(u"받는 사람").get());
  smtp->AddAttachFile(velk::Bstr(std::u16string(attachment.begin(), attachment.end())).get());
  return smtp;
}

// The subject of message i, as the Python side writes it ("벤치 메시지 %d").
velk::Bstr Subject(int i) {
  const std::string number = std::to_string(i);
  return velk::Bstr(u"벤치 메시지 " + std::u16string(number.begin(), number.end()));
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string folder = std::filesystem::temp_directory_path() / ("velk-mail-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder + "/spool");
  // Settings come from an empty registry of the bench's own, not this
  // machine's (a site's mail settings are no part of what is measured).
  std::filesystem::create_directories(folder + "/registry");
  setenv("VELK_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder + "/registry").c_str(), 1);
  const std::string attachment = folder + "/figures.bin";
  {
    std::mt19937 random(7);
    std::string data(72 * 1024, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::ofstream(attachment, std::ios::binary) << data;
  }

  // The server both clients send to: by default aiosmtpd (the tests' Python
  // server); "sink" sends to the bench's own sink (a forked child reading DATA
  // in large pieces) instead.
  const bool useAiosmtpd = !(argc > 2 && std::string(argv[2]) == "sink");
  const int pairs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  unsigned short port = 0;
  const std::string log = folder + "/server.log";
  pid_t server = -1;
  if (!useAiosmtpd) {
    int listener = -1;
    for (int attempt = 0; attempt < 20 && listener < 0; ++attempt) listener = ListenSmtpSink(port = FreePort());
    if (listener < 0) {
      std::fprintf(stderr, "the sink cannot listen\n");
      return 1;
    }
    server = fork();
    if (server == 0) ServeSmtpSink(listener);
    close(listener);
  } else {
    port = FreePort();
    server = fork();
    if (server == 0) {
      if (std::freopen(log.c_str(), "w", stdout) == nullptr) _exit(126);
      dup2(fileno(stdout), 2);
      const std::string script = kSource + "/tests/auxiliary/smtp_peer_server.py";
      const std::string portText = std::to_string(port), spool = folder + "/spool";
      execl("/usr/bin/python3", "python3", script.c_str(), "--port", portText.c_str(), "--spool", spool.c_str(),
            "--discard", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && ReadAll(log).find("ready") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ReadAll(log).find("ready") == std::string::npos) {
      std::fprintf(stderr, "aiosmtpd did not start: %s\n", ReadAll(log).c_str());
      return 1;
    }
  }

  auto seconds = [](auto start) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::size_t messageSize = 0;
  auto composer = Prepared(port, attachment);
  auto smtp = Prepared(port, attachment);

  // Composition alone (the message text in memory, nothing sent).
  auto oursCompose = [&]() -> double {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      CMimeBufferOutput output(32768);
      composer->put_Subject(Subject(i).get());
      if (composer->BuildMessage(output) != 0) return -1;
    }
    return seconds(start);
  };

  // Ours, one connection: the object composes, the session sends each message
  // as one more transaction of the open connection.
  auto oursOne = [&]() -> double {
    SmtpSender::CSmtpSession session;
    SmtpSender::TSmtpError error;
    auto start = std::chrono::steady_clock::now();
    if (!session.Open("127.0.0.1", port, false, "", "", "sender@velk.test", error)) {
      std::fprintf(stderr, "open: %s\n", error.text);
      return -1;
    }
    for (int i = 0; i < count; ++i) {
      CMimeBufferOutput output(32768);
      smtp->put_Subject(Subject(i).get());
      if (smtp->BuildMessage(output) != 0) return -1;
      messageSize = output.GetLength();
      if (!session.Transfer("sender@velk.test", {"to@velk.test"}, std::string_view(output.GetData(), output.GetLength()), error)) {
        std::fprintf(stderr, "transfer: %s\n", error.text);
        return -1;
      }
    }
    session.Quit();
    return seconds(start);
  };

  // Ours, a new connection per message: VelkSmtp.Send as a page calls it.
  auto oursNew = [&]() -> double {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      velk::Variant result;
      smtp->put_Subject(Subject(i).get());
      smtp->Send(result.Receive());
      LONG type = -1;
      static_cast<CVelkSmtpError*>(static_cast<IVelkSmtpError*>(result->pdispVal))->get_Type(&type);
      if (type != 0) {
        std::fprintf(stderr, "send %d failed (type %d)\n", i, static_cast<int>(type));
        return -1;
      }
    }
    return seconds(start);
  };

  const std::string peer = "/usr/bin/python3 '" + kSource + "/bench/mail/smtplib_peer.py' " + std::to_string(port) + " " +
                           std::to_string(count) + " '" + attachment + "' ";
  auto python = [&](const char* mode) {
    const double s = std::atof(Run(peer + mode).c_str());
    return s > 0 ? s : -1;
  };

  struct Case {
    const char* name;
    std::function<double()> ours;
    const char* mode;
    std::vector<double> oursRates, pythonRates, ratios;
  };
  std::vector<Case> cases;
  cases.push_back({"one connection", oursOne, "one", {}, {}, {}});
  cases.push_back({"new connection per message", oursNew, "new", {}, {}, {}});
  cases.push_back({"composition only", oursCompose, "compose", {}, {}, {}});
  bool failed = false;
  for (Case& c : cases) {
    for (int pair = 0; pair < pairs && !failed; ++pair) {
      double ours = 0, py = 0;
      if (pair % 2 == 0) {
        ours = c.ours();
        py = python(c.mode);
      } else {
        py = python(c.mode);
        ours = c.ours();
      }
      if (ours <= 0 || py <= 0) {
        std::fprintf(stderr, "%s: a run failed\n", c.name);
        failed = true;
        break;
      }
      c.oursRates.push_back(count / ours);
      c.pythonRates.push_back(count / py);
      c.ratios.push_back(py / ours);
    }
  }

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(folder);

  if (failed) return 1;
  std::printf("mail_bench: %d messages of %zu bytes (72 KB attachment) to %s; %d alternating pairs per case, medians\n",
              count, messageSize, useAiosmtpd ? "a local aiosmtpd (python3-aiosmtpd)" : "the bench's local sink", pairs);
  std::printf("%-28s %12s %12s %8s\n", "", "ours msg/s", "python msg/s", "ratio");
  for (const Case& c : cases) {
    const double ratio = Median(c.ratios);
    std::printf("%-28s %12.1f %12.1f %7.2fx (goal >= 3x)%s\n", c.name, Median(c.oursRates), Median(c.pythonRates), ratio,
                ratio >= 3.0 ? "" : " not met");
  }
  return 0;
}
