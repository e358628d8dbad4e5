#pragma once
// Fixtures for the socket tests: driving a socket server until something
// happened, recording a socket's signals, and a loopback server that hands
// accepted connections to the test as sockets of the socket server. All run
// on the test's thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talk/base/asyncsocket.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace talk_base {

// Serves ss until done() holds or timeout_ms passed (a bound for a hung
// run only); returns done().
bool WaitFor(SocketServer* ss, const std::function<bool()>& done,
             int timeout_ms = 60000);

// Records the signals of one socket, and reads whatever a read event offers.
class SocketRecorder : public sigslot::has_slots<> {
 public:
  explicit SocketRecorder(AsyncSocket* socket);

  // "connect", "read" and "close" in arrival order (writes are only
  // counted).
  std::vector<std::string> events;
  std::string received;
  int writes = 0;
  int close_error = -1000;  // not closed yet
  bool connected() const { return connected_; }
  bool closed() const { return close_error != -1000; }

  // Recv calls that read events made, and their results (for checking what
  // a read returned first).
  std::vector<int> recv_results;
  // When false, read events are recorded but nothing is read.
  bool auto_read = true;
  // Bytes per Recv call.
  size_t recv_size = 4096;

 private:
  void OnConnect(AsyncSocket* socket);
  void OnRead(AsyncSocket* socket);
  void OnWrite(AsyncSocket* socket);
  void OnClose(AsyncSocket* socket, int error);

  bool connected_ = false;
};

// A listening TCP socket on 127.0.0.1 at a port of the system's choice.
// Accepted connections go through wrap (when set: it may put an adapter on
// top) and are kept, each with a recorder; with echo set every byte read is
// sent back.
class LoopbackServer : public sigslot::has_slots<> {
 public:
  LoopbackServer(PhysicalSocketServer* ss, bool echo);
  ~LoopbackServer();

  SocketAddress address() const { return address_; }
  std::function<AsyncSocket*(AsyncSocket*)> wrap;

  // Accepts on [::1] at the same port as well, for a client that reaches the
  // server by a name such as "localhost", which a standard /etc/hosts maps to
  // both loopback addresses. 0, or the errno of the failure: EADDRINUSE when
  // another socket holds the port there, EADDRNOTAVAIL or EAFNOSUPPORT when
  // this host has no IPv6 loopback.
  int ListenOnIpv6LoopbackToo();

  size_t count() const { return accepted_.size(); }
  AsyncSocket* socket(size_t i) { return accepted_[i].socket.get(); }
  SocketRecorder* recorder(size_t i) { return accepted_[i].recorder.get(); }

 private:
  struct Accepted {
    std::unique_ptr<AsyncSocket> socket;
    std::unique_ptr<SocketRecorder> recorder;
  };
  void OnAccept(AsyncSocket* listener);
  void OnEchoRead(AsyncSocket* socket);

  PhysicalSocketServer* ss_;
  bool echo_;
  std::unique_ptr<AsyncSocket> listener_;
  std::unique_ptr<AsyncSocket> listener6_;  // null unless asked for
  SocketAddress address_;
  std::vector<Accepted> accepted_;
};

// Programs, ports and run folders of real peers come from the test-support
// library.
using rktest::FreeLoopbackPort;
using rktest::RefusingLoopbackPort;
using rktest::HaveProgram;
using rktest::PeerProcess;
using rktest::PythonPeer;
using rktest::SourceDir;
using rktest::StartProxyPeer;

}  // namespace talk_base
