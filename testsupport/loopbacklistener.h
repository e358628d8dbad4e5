#pragma once
// A listening TCP socket on 127.0.0.1 at a port of the system's choice,
// driven from the test's thread with bounded waits. Accepted connections are
// kept and closed with the object unless taken.

#include <vector>

namespace rktest {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // The listening descriptor (still owned), and the same handed over: the
  // caller closes it from then on.
  int fd() const { return fd_; }
  int Release();

  // Accepts one connection within timeout_ms: its descriptor (owned by the
  // object, closed with it), or -1.
  int Accept(int timeout_ms);
  // The connection most recently accepted, -1 when none.
  int peer() const { return accepted_.empty() ? -1 : accepted_.back(); }
  // Closes the connection most recently accepted.
  void ClosePeer();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// The client side: a TCP connection to 127.0.0.1:port (the caller closes
// it), -1 when refused. Reads and writes on it give up after timeout_ms
// (SO_RCVTIMEO, SO_SNDTIMEO), so a silent peer cannot hang the test.
int ConnectLoopback(int port, int timeout_ms = 5000);

// True when fd has something to read (or its end) within timeout_ms.
bool WaitReadable(int fd, int timeout_ms);

}  // namespace rktest
