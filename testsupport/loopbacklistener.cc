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

sockaddr_in Loopback(uint32_t address, int port) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(address);
  return addr;
}

sockaddr_in Loopback(int port) { return Loopback(INADDR_LOOPBACK, port); }

int StreamSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// A stream socket bound to from with SO_REUSEADDR, or -1.
int BoundSocket(const sockaddr_in& from) {
  int fd = StreamSocket();
  int on = 1;
  // SO_REUSEADDR must be set before bind, so that a racer can bind the port the kept connection
  // already holds.
  if (fd >= 0 &&
      (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
       bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// fd connected to 127.0.0.1:port, or -1 (fd closed).
int Connected(int fd, int port) {
  if (fd < 0)
    return -1;
  sockaddr_in to = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads and writes on fd give up after timeout_ms; -1 stays -1.
int WithTimeouts(int fd, int timeout_ms) {
  if (fd < 0)
    return -1;
  timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  // For example, 1500 ms becomes 1 second and 500000 microseconds.
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  int fd = StreamSocket();
  if (fd < 0)
    return;
  // Port 0 lets the system choose; getsockname then reads back the chosen port.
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

// Only the listening descriptor passes to the caller; the accepted connections stay owned by the
// object.
int LoopbackListener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int LoopbackListener::Accept(int timeout_ms) {
  if (fd_ < 0)
    return -1;
  pollfd p = {fd_, POLLIN, 0};
  // A timeout or poll error returns -1, so accept4 runs only once a connection is waiting.
  if (poll(&p, 1, timeout_ms) != 1)
    return -1;
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0)
    accepted_.push_back(fd);
  return fd;
}

int ConnectLoopback(int port, int timeout_ms) {
  return WithTimeouts(Connected(StreamSocket(), port), timeout_ms);
}

int ConnectLoopbackFrom(const KeptConnection::Source& from, int port,
                        int timeout_ms) {
  const int fd = from.port != 0
                     ? BoundSocket(Loopback(from.address, from.port))
                     : StreamSocket();
  return WithTimeouts(Connected(fd, port), timeout_ms);
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Each call closes the newest accepted connection, so repeated calls go in reverse order of
// acceptance; with none left it does nothing.
void LoopbackListener::ClosePeer() {
  if (!accepted_.empty()) {
    close(accepted_.back());
    accepted_.pop_back();
  }
}

uint32_t KeptConnection::OwnLoopbackAddress() {
  // 127.n.h.l from the process id (below 2^22 on Linux): n is 1 to 254, so
  // never an address of 127.0.0.0/16 that services use, nor a broadcast.
  const uint32_t pid = static_cast<uint32_t>(getpid());
  // For example, pid 70000 (0x11170) gives n = 1 + 1 % 254 = 2 and low bits 0x1170, so
  // 127.2.17.112.
  return (127u << 24) | ((1 + (pid >> 16) % 254) << 16) | (pid & 0xffff);
}

KeptConnection::KeptConnection() {
  if (!listener_.ok())
    return;
  int fd = Connected(BoundSocket(Loopback(OwnLoopbackAddress(), 0)),
                     listener_.port());
  sockaddr_in own;
  socklen_t len = sizeof(own);
  // Without a successful accept the far end is never held, so the connection is dropped and ok()
  // stays false.
  if (fd >= 0 && (listener_.Accept(10000) < 0 ||
                  getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0)) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    fd_ = fd;
    address_ = ntohl(own.sin_addr.s_addr);
    port_ = ntohs(own.sin_port);
  }
}

KeptConnection::~KeptConnection() {
  if (fd_ >= 0)
    close(fd_);
}

std::vector<KeptConnection::Source> KeptConnection::RacerSources() const {
  // When the connection failed, address_ and port_ are 0, so the second source also takes the
  // unbound path.
  return {{"any port", INADDR_LOOPBACK, 0},
          {"the port of our connection elsewhere", address_, port_}};
}

}  // namespace rktest
