#include "bench/mail/smtp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kReadBytes = 256 * 1024;
constexpr std::string_view kEndOfData = "\r\n.\r\n";

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The offset just past the end-of-data mark in data, or npos. carry holds the
// last few bytes of the message so far, so that a mark split between two
// reads is found; it starts as CRLF, so that "." right after DATA ends it.
std::size_t FindEndOfData(std::string& carry, const char* data, std::size_t size) {
  std::string joint = carry;
  joint.append(data, std::min<std::size_t>(size, kEndOfData.size() - 1));
  const auto across = joint.find(kEndOfData);
  if (across != std::string::npos) return across + kEndOfData.size() - carry.size();
  if (const void* hit = memmem(data, size, kEndOfData.data(), kEndOfData.size())) {
    return static_cast<std::size_t>(static_cast<const char*>(hit) - data) + kEndOfData.size();
  }
  carry.append(data, size);
  if (carry.size() > kEndOfData.size() - 1) carry.erase(0, carry.size() - (kEndOfData.size() - 1));
  return std::string::npos;
}

bool IsCommand(const std::string& line, std::string_view verb) {
  if (line.size() < verb.size()) return false;
  for (std::size_t i = 0; i < verb.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) != verb[i]) return false;
  }
  return true;
}

void Serve(int fd) {
  std::vector<char> buffer(kReadBytes);
  std::string line, carry, replies = "220 velk-bench sink ready\r\n";
  bool inData = false, quit = false;
  while (!quit && SendAll(fd, replies)) {
    replies.clear();
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    const char* at = buffer.data();
    const char* const end = at + n;
    while (at < end && !quit) {
      if (inData) {
        const std::size_t past = FindEndOfData(carry, at, static_cast<std::size_t>(end - at));
        if (past == std::string::npos) break;
        at += past;
        inData = false;
        replies += "250 OK\r\n";
        continue;
      }
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      if (newline == nullptr) {
        line.append(at, end);
        break;
      }
      line.append(at, newline);
      at = newline + 1;
      if (IsCommand(line, "EHLO")) {
        replies += "250-velk-bench\r\n250-SIZE 33554432\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 HELP\r\n";
      } else if (IsCommand(line, "HELO") || IsCommand(line, "MAIL") || IsCommand(line, "RCPT") ||
                 IsCommand(line, "RSET") || IsCommand(line, "NOOP")) {
        replies += "250 OK\r\n";
      } else if (IsCommand(line, "DATA")) {
        replies += "354 End data with <CR><LF>.<CR><LF>\r\n";
        inData = true;
        carry = "\r\n";
      } else if (IsCommand(line, "QUIT")) {
        replies += "221 Bye\r\n";
        quit = true;
      } else {
        replies += "500 Command not recognized\r\n";
      }
      line.clear();
    }
  }
  if (quit) SendAll(fd, replies);
  close(fd);
}

}  // namespace

int ListenSmtpSink(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void ServeSmtpSink(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd);
  }
}
