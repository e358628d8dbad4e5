#pragma once
// A listening TCP socket on 127.0.0.1 at a port of the system's choice,
// driven from the test's thread with bounded waits. Accepted connections are
// kept and closed with the object unless taken.

#include <stdint.h>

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
// Only system calls: usable in a child forked from a threaded test.
int ConnectLoopback(int port, int timeout_ms = 30000);

// A connection this process keeps open to a loopback listener of its own,
// as the system always holds some (the viewer's RFB connection, the far
// side's connection to its VNC server). Another local process can connect
// to us from its source address: Linux hands a port in use to a connect()
// towards another destination, though only after anything from a few to
// tens of thousands of tries; with SO_REUSEADDR on this end that process
// binds it at once with ConnectLoopbackFrom, and the listener sees the same.
//
// That bind must never be refused, or a test meant to see the racer closed
// sees no racer at all. A port that the kernel picks for a connect() it may
// pick again for other programs' connections from the same address, and
// those lack SO_REUSEADDR, so the racer's bind would fail with EADDRINUSE.
// Hence the connection binds before it connects, to a port of the system's
// choice on a loopback address of this process alone (127.0.0.1 is every
// program's source towards loopback): no other connect() can share a port
// bound so, and none comes from that address.
class KeptConnection {
 public:
  KeptConnection();
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The source port of the connection.
  int port() const { return port_; }

  // Where another process's connection to one of our listeners may come
  // from: 127.0.0.1 at a port of the system's choice (0), and this
  // connection's own address and port.
  struct Source {
    const char* name;
    uint32_t address;  // host order
    int port;
  };
  std::vector<Source> RacerSources() const;

  // The loopback address that this process's kept connections bind: no
  // other process of the machine's process ids has it; never 127.0.0.1.
  static uint32_t OwnLoopbackAddress();

 private:
  LoopbackListener listener_;
  int fd_ = -1;
  uint32_t address_ = 0;
  int port_ = 0;
};

// The same as ConnectLoopback from `from`: bound there with SO_REUSEADDR
// unless its port is 0 (then 127.0.0.1 at a port of the system's choice);
// -1 when that address cannot be had or the connection is refused.
int ConnectLoopbackFrom(const KeptConnection::Source& from, int port,
                        int timeout_ms = 30000);

// True when fd has something to read (or its end) within timeout_ms.
bool WaitReadable(int fd, int timeout_ms);

}  // namespace rktest
