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
// Only system calls: usable in a child forked from a threaded test.
int ConnectLoopback(int port, int timeout_ms = 5000);
// The same from 127.0.0.1:from_port, bound with SO_REUSEADDR (0: a port of
// the system's choice); -1 when that address cannot be had.
int ConnectLoopbackFrom(int from_port, int port, int timeout_ms = 5000);

// A connection this process keeps open to a loopback listener of its own,
// as the system always holds some (the viewer's RFB connection, the far
// side's connection to its VNC server). Another local process can connect
// to us from its source address: Linux hands a port in use to a connect()
// towards another destination, though only after anything from a few to
// tens of thousands of tries; with SO_REUSEADDR on this end that process
// binds it at once with ConnectLoopbackFrom, and the listener sees the same.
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
  // from: a port of the system's choice (0), and this connection's port.
  struct Source {
    const char* name;
    int port;
  };
  std::vector<Source> RacerSources() const;

 private:
  LoopbackListener listener_;
  int fd_ = -1;
  int port_ = 0;
};

// True when fd has something to read (or its end) within timeout_ms.
bool WaitReadable(int fd, int timeout_ms);

}  // namespace rktest
