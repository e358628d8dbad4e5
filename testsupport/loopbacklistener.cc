#include "testsupport/loopbacklistener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace rktest {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The connection, or -1; with reuse, SO_REUSEADDR before the bind or connect.
int OpenConnection(int from_port, int port, bool reuse) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int on = 1;
  sockaddr_in from = Loopback(from_port);
  sockaddr_in to = Loopback(port);
  if ((reuse &&
       setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) ||
      (from_port != 0 &&
       bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  for (int fd : accepted_)
    close(fd);
  if (fd_ >= 0)
    close(fd_);
}

int LoopbackListener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int LoopbackListener::Accept(int timeout_ms) {
  if (fd_ < 0)
    return -1;
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1)
    return -1;
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0)
    accepted_.push_back(fd);
  return fd;
}

int ConnectLoopback(int port, int timeout_ms) {
  return ConnectLoopbackFrom(0, port, timeout_ms);
}

int ConnectLoopbackFrom(int from_port, int port, int timeout_ms) {
  int fd = OpenConnection(from_port, port, from_port != 0);
  if (fd < 0)
    return -1;
  timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

void LoopbackListener::ClosePeer() {
  if (!accepted_.empty()) {
    close(accepted_.back());
    accepted_.pop_back();
  }
}

KeptConnection::KeptConnection() {
  if (!listener_.ok())
    return;
  int fd = OpenConnection(0, listener_.port(), true);
  sockaddr_in own;
  socklen_t len = sizeof(own);
  if (fd >= 0 && (listener_.Accept(10000) < 0 ||
                  getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0)) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    fd_ = fd;
    port_ = ntohs(own.sin_port);
  }
}

KeptConnection::~KeptConnection() {
  if (fd_ >= 0)
    close(fd_);
}

std::vector<KeptConnection::Source> KeptConnection::RacerSources() const {
  return {{"any port", 0}, {"the port of our connection elsewhere", port_}};
}

}  // namespace rktest
