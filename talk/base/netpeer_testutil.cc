#include "talk/base/netpeer_testutil.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "talk/base/timeutils.h"

namespace talk_base {

bool WaitFor(SocketServer* ss, const std::function<bool()>& done,
             int timeout_ms) {
  uint32 end = TimeAfter(timeout_ms);
  while (!done()) {
    if (TimeUntil(end) <= 0)
      return done();
    ss->Wait(10, true);
  }
  return true;
}

// ---------------------------------------------------------------------------

SocketRecorder::SocketRecorder(AsyncSocket* socket) {
  socket->SignalConnectEvent.connect(this, &SocketRecorder::OnConnect);
  socket->SignalReadEvent.connect(this, &SocketRecorder::OnRead);
  socket->SignalWriteEvent.connect(this, &SocketRecorder::OnWrite);
  socket->SignalCloseEvent.connect(this, &SocketRecorder::OnClose);
}

void SocketRecorder::OnConnect(AsyncSocket*) {
  connected_ = true;
  events.push_back("connect");
}

void SocketRecorder::OnRead(AsyncSocket* socket) {
  events.push_back("read");
  if (!auto_read)
    return;
  std::vector<char> buffer(recv_size);
  for (int i = 0; i < 1000; ++i) {
    int n = socket->Recv(buffer.data(), buffer.size());
    recv_results.push_back(n);
    if (n <= 0)
      break;
    received.append(buffer.data(), n);
  }
}

void SocketRecorder::OnWrite(AsyncSocket*) { ++writes; }

void SocketRecorder::OnClose(AsyncSocket*, int error) {
  close_error = error;
  events.push_back("close");
}

// ---------------------------------------------------------------------------

LoopbackServer::LoopbackServer(PhysicalSocketServer* ss, bool echo)
    : ss_(ss), echo_(echo) {
  listener_.reset(ss->CreateAsyncSocket(SOCK_STREAM));
  listener_->Bind(SocketAddress("127.0.0.1", 0));
  listener_->Listen(8);
  address_ = listener_->GetLocalAddress();
  listener_->SignalReadEvent.connect(this, &LoopbackServer::OnAccept);
}

LoopbackServer::~LoopbackServer() {}

void LoopbackServer::OnAccept(AsyncSocket* listener) {
  AsyncSocket* raw = listener->Accept(nullptr);
  if (!raw)
    return;
  AsyncSocket* socket = wrap ? wrap(raw) : raw;
  Accepted accepted;
  accepted.socket.reset(socket);
  if (echo_) {
    socket->SignalReadEvent.connect(this, &LoopbackServer::OnEchoRead);
  } else {
    accepted.recorder.reset(new SocketRecorder(socket));
  }
  accepted_.push_back(std::move(accepted));
}

void LoopbackServer::OnEchoRead(AsyncSocket* socket) {
  char buffer[4096];
  for (int i = 0; i < 1000; ++i) {
    int n = socket->Recv(buffer, sizeof(buffer));
    if (n <= 0)
      break;
    socket->Send(buffer, n);
  }
}

// ---------------------------------------------------------------------------

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PeerProcess::~PeerProcess() {
  Stop();
  if (!folder_.empty()) {
    std::string command = "rm -rf '" + folder_ + "'";
    if (system(command.c_str()) != 0) {
      // A folder left in /tmp is harmless.
    }
  }
}

bool PeerProcess::Start(const std::vector<std::string>& argv) {
  Stop();
  if (!folder_.empty()) {
    std::string command = "rm -rf '" + folder_ + "'";
    if (system(command.c_str()) != 0) {
    }
  }
  char pattern[] = "/tmp/rk_peer_XXXXXX";
  if (!mkdtemp(pattern))
    return false;
  folder_ = pattern;
  chmod(folder_.c_str(), 0755);

  int in_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0)
    return false;

  std::vector<std::string> expanded = argv;
  for (std::string& a : expanded) {
    size_t at = a.find("@FOLDER@");
    if (at != std::string::npos)
      a.replace(at, 8, folder_ + "/run");
  }
  std::vector<char*> args;
  for (const std::string& a : expanded)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string out_path = folder_ + "/stdout";
  std::string err_path = folder_ + "/stderr";
  pid_t parent = getpid();

  pid_ = fork();
  if (pid_ < 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return false;
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
      _exit(127);
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  stdin_fd_ = in_pipe[1];
  return true;
}

std::string PeerProcess::ReadLine(int timeout_ms) {
  uint32 end = TimeAfter(timeout_ms);
  while (TimeUntil(end) > 0) {
    std::string out = Output();
    size_t eol = out.find('\n');
    if (eol != std::string::npos)
      return out.substr(0, eol);
    if (!running())
      break;
    usleep(10000);
  }
  return "";
}

bool PeerProcess::WaitForPort(int port, int timeout_ms) {
  uint32 end = TimeAfter(timeout_ms);
  while (TimeUntil(end) > 0 && running()) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    close(s);
    if (rc == 0)
      return true;
    usleep(50000);
  }
  return false;
}

int PeerProcess::Wait(int timeout_ms, PhysicalSocketServer* serve) {
  uint32 end = TimeAfter(timeout_ms);
  while (running()) {
    if (TimeUntil(end) <= 0)
      return -1;
    if (serve)
      serve->Wait(10, true);
    else
      usleep(10000);
  }
  return status_;
}

bool PeerProcess::running() {
  if (pid_ <= 0)
    return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void PeerProcess::Stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (!running())
    return;
  // The program leads its own process group: helpers it started go too.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  for (int i = 0; i < 300 && running(); ++i)
    usleep(10000);
  if (running()) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string PeerProcess::Output() const { return ReadFile(folder_ + "/stdout"); }

std::string PeerProcess::Errors() const { return ReadFile(folder_ + "/stderr"); }

// ---------------------------------------------------------------------------

int FreeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(s);
  return port;
}

std::string SourceDir() {
  const char* dir = getenv("RK_SOURCE_DIR");
  return dir ? dir : ".";
}

bool HaveProgram(const char* name) {
  std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}

int StartProxyPeer(PeerProcess* peer, const std::string& kind,
                   const std::vector<std::string>& extra) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = FreeLoopbackPort();
    if (!port)
      continue;
    std::vector<std::string> argv = {"bash",
                                     SourceDir() + "/scripts/proxy-peer.sh",
                                     kind, "@FOLDER@", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer->Stop();
    if (peer->Start(argv) && peer->WaitForPort(port))
      return port;
  }
  return 0;
}

}  // namespace talk_base
