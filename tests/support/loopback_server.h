// The one loopback TCP server of the tests: listens on 127.0.0.1 at a port
// the kernel picks (so tests run in parallel) and runs handler(fd, stopping)
// on a thread of its own for every accepted connection; the connection is
// closed when the handler returns. `stopping` turns true when the server is
// being destroyed, so that a handler that holds a connection open can end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"

namespace test_support {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int, const std::atomic<bool>&)> handler)
      : handler_(std::move(handler)) {
    listen_ = BindLoopback(&port_);
    listen(listen_, 16);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~LoopbackServer() {
    stop_.store(true);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    close(listen_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short Port() const { return port_; }
  // The peer address of the last accepted connection, dotted.
  std::string LastPeer() {
    std::lock_guard<std::mutex> lock(lock_);
    return lastPeer_;
  }

 private:
  void AcceptLoop() {
    while (!stop_.load()) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(lock_);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        lastPeer_ = text;
      }
      workers_.emplace_back([this, fd] {
        handler_(fd, stop_);
        close(fd);
      });
    }
  }

  std::function<void(int, const std::atomic<bool>&)> handler_;
  int listen_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::string lastPeer_;
};

}  // namespace test_support
