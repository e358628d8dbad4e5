#pragma once
// Fixtures for the socket adapters' tests: driving a socket server until
// something happened, recording a socket's signals, a loopback listener that
// hands accepted connections to the test, and real peer programs (proxies,
// openssl, curl, python scripts) started on loopback and always stopped.
// Everything but PeerProcess runs on the test's thread.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talk/base/asyncsocket.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"

namespace talk_base {

// Serves ss until done() holds or timeout_ms passed; returns done().
bool WaitFor(SocketServer* ss, const std::function<bool()>& done,
             int timeout_ms = 5000);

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
  SocketAddress address_;
  std::vector<Accepted> accepted_;
};

// A program run for one test: stdin is a pipe the object holds (closed when
// it goes), stdout and stderr go to files in a fresh folder, and the program
// is stopped (SIGTERM, then SIGKILL) when the object goes, and also when the
// test process dies (parent-death signal).
class PeerProcess {
 public:
  PeerProcess() {}
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // False when the program could not be started. "@FOLDER@" in an argument
  // becomes a path in the object's own folder (removed with it).
  bool Start(const std::vector<std::string>& argv);
  // The first line of standard output, waited for up to timeout_ms.
  std::string ReadLine(int timeout_ms = 10000);
  // Waits until 127.0.0.1:port accepts connections.
  bool WaitForPort(int port, int timeout_ms = 15000);
  // Waits for the program to end by itself; its exit status, -1 on time-out.
  int Wait(int timeout_ms, PhysicalSocketServer* serve = nullptr);
  void Stop();
  bool running();

  const std::string& folder() const { return folder_; }
  std::string Output() const;  // standard output so far
  std::string Errors() const;  // standard error so far

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int status_ = -1;
  std::string folder_;
};

// A port on 127.0.0.1 that was free a moment ago (for programs that must be
// told their port; bind 0 wherever the program itself reports it).
int FreeLoopbackPort();

// The repository's top folder (from RK_SOURCE_DIR, else the working folder).
std::string SourceDir();

// True when the program is on the PATH.
bool HaveProgram(const char* name);

// Starts scripts/proxy-peer.sh kind with extra arguments on a free port,
// retrying on another port when it does not come up; returns the port or 0.
int StartProxyPeer(PeerProcess* peer, const std::string& kind,
                   const std::vector<std::string>& extra);

}  // namespace talk_base
