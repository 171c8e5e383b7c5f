// TCP ports on 127.0.0.1 for the servers that tests and benchmarks start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

// The address of a port on 127.0.0.1.
inline sockaddr_in LoopbackAddress(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A TCP socket bound to a port of 127.0.0.1 that the kernel picks (not yet
// listening); the port in *port. The caller closes it.
inline int BindLoopback(unsigned short* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// A blocking TCP connection to 127.0.0.1:port; -1 when nothing accepts it.
// The caller closes it.
inline int ConnectLoopback(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A port for a server that this process starts. It stays bound here (with
// SO_REUSEADDR, never listening) until the process ends: the kernel then
// gives it to no other bind to port 0 and no outgoing connection, so two
// tests running side by side never pick the same port and one never reaches
// the other's server. The server binds it all the same as long as it sets
// SO_REUSEADDR, as ours, clamd, PostgreSQL, asyncio, nginx and node do.
inline unsigned short FreePort() {
  static std::mutex lock;
  static std::vector<int> held;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address = LoopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::lock_guard<std::mutex> guard(lock);
  held.push_back(fd);
  return ntohs(address.sin_port);
}
