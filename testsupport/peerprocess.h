#pragma once
// The one way tests start another program (a real peer, a script, a second
// client): the program runs in a process group of its own under a small
// keeper process, which stops the whole group (everything the program
// started in the background too) when the object goes, when the test closes
// it, or when the test process dies in any way, SIGKILL included (the keeper
// sees its pipe from the test close and gets a parent-death signal). A
// program that leaves the group (setsid, daemonising) escapes this: peers run
// in the foreground.
//
// Standard output and standard error are read by a thread of the object into
// memory; the test waits for lines with bounded waits. Call from one thread,
// which must live as long as the object (the parent-death signal follows the
// thread that started the keeper).

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rktest {

class PeerProcess {
 public:
  PeerProcess() {}
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv[0] (searched on the PATH) with extra "NAME=value" entries in
  // its environment. "@FOLDER@" in an argument becomes the path folder()/run
  // (the folder lies under RK_SERVICE_TMPDIR when set, which scripts/test.sh
  // removes; the object removes it too). False when the program could not be
  // started.
  bool Start(const std::vector<std::string>& argv,
             const std::vector<std::string>& env = {});

  // Writes to the program's standard input; CloseInput sends it end of file.
  bool Send(const std::string& text);
  void CloseInput();

  // The first line of standard output, waited for up to timeout_ms; empty
  // when none came.
  std::string ReadLine(int timeout_ms = 60000);
  // The index of the first output line at or after `from` that satisfies
  // match, waited for up to timeout_ms; -1 when none came (or the output
  // ended).
  int WaitForLine(const std::function<bool(const std::string&)>& match,
                  int timeout_ms, size_t from = 0);
  std::vector<std::string> Lines() const;
  std::string Line(int index) const;

  // Waits until a process of this program's group listens where a
  // connection to 127.0.0.1:port goes (for programs that say nothing when
  // they are ready); false when the program ended or time ran out. Another
  // program's listener there does not count: a port that was free a moment
  // ago may be taken by someone else first, and then this program fails to
  // bind it while connections to the port still succeed.
  bool WaitForPort(int port, int timeout_ms = 120000);

  // Waits for the program to end by itself: its exit status (128 + signal
  // when a signal ended it), -1 on time-out. `between`, when given, runs
  // between slices of at most 10 ms (to serve the test's own sockets).
  int Wait(int timeout_ms, const std::function<void()>& between = nullptr);

  // Stops the program's group: SIGTERM, SIGKILL after the grace time.
  // Safe to repeat.
  void Stop();
  // The time the group has between SIGTERM and SIGKILL, also when the test
  // dies (default 3 s); for programs whose clean-up must finish. Before
  // Start.
  void set_stop_grace_ms(int ms) { stop_grace_ms_ = ms; }
  bool running();

  pid_t pid() const { return pid_; }
  // The process group of the keeper, the program and whatever it started.
  pid_t group() const { return keeper_; }
  const std::string& folder() const { return folder_; }
  std::string Output() const;  // standard output so far
  std::string Errors() const;  // standard error so far

 private:
  void ReadLoop(int out_fd, int err_fd, int status_fd);

  pid_t keeper_ = -1;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int control_fd_ = -1;  // closing it makes the keeper stop the group
  std::string folder_;
  std::thread reader_;
  int stop_grace_ms_ = 3000;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::vector<std::string> lines_;
  size_t line_start_ = 0;  // where the line being read starts in out_
  bool out_ended_ = false;
  bool exited_ = false;
  bool group_gone_ = false;
  int status_ = -1;
};

// The processes whose process group is `group`, zombies left out.
std::vector<pid_t> ProcessesInGroup(pid_t group);

// A port on 127.0.0.1 that was free a moment ago (for programs that must be
// told their port; bind 0 wherever the program itself reports it).
int FreeLoopbackPort();

// A port on 127.0.0.1 where nothing listens for as long as this lives: it is
// held bound but not listening, so a connection there is refused and no other
// program (another test running beside this one) can take it meanwhile.
// Any thread; not copyable.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  // 0 when no port could be held.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Starts scripts/proxy-peer.sh kind with extra arguments on a free port,
// retrying on another port when it does not come up; returns the port or 0.
int StartProxyPeer(PeerProcess* peer, const std::string& kind,
                   const std::vector<std::string>& extra);

// A python3 program playing the far end of a socket test on 127.0.0.1. The
// script binds port 0 itself and prints the port it got as its first line.
class PythonPeer {
 public:
  // Starts the script text and waits for its port line (at most 60 s: only
  // a hung start takes that long).
  bool Start(const std::string& script,
             const std::vector<std::string>& args = {});
  int port() const { return port_; }
  int Wait(int timeout_ms) { return process_.Wait(timeout_ms); }
  PeerProcess& process() { return process_; }

 private:
  PeerProcess process_;
  int port_ = 0;
};

}  // namespace rktest
