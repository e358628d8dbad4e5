#include "testsupport/peerprocess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "testsupport/realpeer.h"

extern char** environ;

namespace rktest {

namespace {


long long MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void CloseFd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

// Closes every descriptor from 3 up except the two given.
void CloseAllBut(int a, int b) {
  int lo = a < b ? a : b, hi = a < b ? b : a;
  if (lo > 3)
    close_range(3, lo - 1, 0);
  if (hi > lo + 1)
    close_range(lo + 1, hi - 1, 0);
  close_range(hi + 1, ~0U, 0);
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    size -= n;
  }
  return true;
}

// Reaps every child that ended, reporting the program's status; true when
// no child is left.
bool ReapChildren(pid_t program, int status_fd) {
  int status;
  pid_t done;
  while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
    if (done == program)
      WriteAll(status_fd, &status, sizeof(status));
  }
  return done < 0 && errno == ECHILD;
}

// The keeper: runs in the forked child, so only async-signal-safe calls.
// Leads the process group, starts the program in it, reports the program's
// pid and exit status on status_fd, and stops the group when control_fd
// reaches its end (the test closed it or died) or a stop signal arrives.
[[noreturn]] void RunKeeper(pid_t test, int control_fd, int status_fd,
                            int in_fd, int out_fd, int err_fd,
                            char* const* argv, char* const* envp,
                            int grace_ms) {
  setpgid(0, 0);
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGCHLD);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &old);
  // The test's ends of our pipes close when it dies: writing the program's
  // status there must fail, not end the keeper before it has stopped the
  // whole group. The program gets the test's own disposition back.
  struct sigaction ignore_pipe = {}, old_pipe = {};
  ignore_pipe.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore_pipe, &old_pipe);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != test)
    _exit(1);
  // Whatever the program starts in the background stays our child when the
  // program ends before it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  CloseAllBut(control_fd, status_fd);
  int signals = signalfd(-1, &stops, SFD_CLOEXEC);

  pid_t program = fork();
  if (program == 0) {
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execvpe(argv[0], argv, envp);
    _exit(127);
  }
  int message = program;
  WriteAll(status_fd, &message, sizeof(message));
  close(0);
  close(1);
  close(2);

  bool stop = program < 0;
  while (!stop) {
    pollfd fds[2] = {{control_fd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signals, &info, sizeof(info)) == sizeof(info) &&
          info.ssi_signo != SIGCHLD)
        stop = true;
      ReapChildren(program, status_fd);
    }
    if (fds[0].revents) {
      char byte;
      if (read(control_fd, &byte, 1) <= 0)
        stop = true;
    }
  }

  // Stop the group: SIGTERM (the keeper has it blocked), then SIGKILL to
  // whatever is left, the keeper included.
  kill(-getpid(), SIGTERM);
  long long end = MonotonicMs() + grace_ms;
  for (;;) {
    if (ReapChildren(program, status_fd))
      _exit(0);
    long long left = end - MonotonicMs();
    if (left <= 0)
      break;
    pollfd fd = {signals, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) > 0) {
      signalfd_siginfo info;
      if (read(signals, &info, sizeof(info)) < 0) {
        // Nothing to do: the next round reaps whatever ended.
      }
    }
  }
  kill(-getpid(), SIGKILL);
  _exit(1);
}

// A process listed a moment ago may be gone by the time its file is read:
// that reads as nothing (a file stream would throw from its read error).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0 && text.size() < 16 * 1024 * 1024)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The inodes of the listening TCP sockets, in the calling thread's network
// namespace, that a connection to 127.0.0.1:port reaches: those bound to
// that address, to a wildcard one, or to its IPv4-mapped IPv6 form. The
// files print each address word as the raw network-order value in hex.
std::vector<unsigned long> LoopbackListeners(int port) {
  std::vector<unsigned long> found;
  const unsigned int kLoopback = htonl(INADDR_LOOPBACK);
  const unsigned int kMapped = htonl(0xffff);
  for (const char* file : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::istringstream lines(ReadProcFile(file));
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
      char address[33] = {};
      unsigned int local_port = 0, state = 0;
      unsigned long inode = 0;
      if (sscanf(line.c_str(),
                 " %*d: %32[0-9A-Fa-f]:%X %*[0-9A-Fa-f]:%*X %X %*X:%*X %*X:%*X "
                 "%*X %*u %*u %lu",
                 address, &local_port, &state, &inode) != 4)
        continue;
      if (static_cast<int>(local_port) != port || state != 0x0A /* LISTEN */)
        continue;
      unsigned int words[4] = {};
      size_t count = strlen(address) / 8;
      for (size_t i = 0; i < count && i < 4; ++i)
        words[i] = static_cast<unsigned int>(
            strtoul(std::string(address + 8 * i, 8).c_str(), nullptr, 16));
      bool reaches = false;
      if (count == 1)
        reaches = words[0] == 0 || words[0] == kLoopback;
      else if (count == 4 && words[0] == 0 && words[1] == 0)
        reaches = (words[2] == 0 && words[3] == 0) ||
                  (words[2] == kMapped && words[3] == kLoopback);
      if (reaches)
        found.push_back(inode);
    }
  }
  return found;
}

// True when a process of the group has one of the sockets open.
bool GroupHoldsSocket(pid_t group, const std::vector<unsigned long>& sockets) {
  for (pid_t pid : ProcessesInGroup(group)) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir)
      continue;
    bool held = false;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.')
        continue;
      char target[64] = {};
      if (readlink((fds + "/" + entry->d_name).c_str(), target, sizeof(target) - 1) <= 0)
        continue;
      unsigned long inode = 0;
      if (sscanf(target, "socket:[%lu]", &inode) == 1 &&
          std::find(sockets.begin(), sockets.end(), inode) != sockets.end()) {
        held = true;
        break;
      }
    }
    closedir(dir);
    if (held)
      return true;
  }
  return false;
}

}  // namespace

std::vector<pid_t> ProcessesInGroup(pid_t group) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc)
    return found;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0)
      continue;
    std::string text = ReadProcFile("/proc/" + std::string(entry->d_name) + "/stat");
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends
    // at the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z")
      found.push_back(pid);
  }
  closedir(proc);
  return found;
}

PeerProcess::~PeerProcess() {
  Stop();
  RemoveFolder(folder_);
}

bool PeerProcess::Start(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env) {
  Stop();
  if (argv.empty())
    return false;
  if (folder_.empty()) {
    folder_ = MakeRunFolder("rk_peer");
    if (folder_.empty())
      return false;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    out_.clear();
    err_.clear();
    lines_.clear();
    line_start_ = 0;
    out_ended_ = exited_ = group_gone_ = false;
    status_ = -1;
    pid_ = -1;
  }

  std::vector<std::string> expanded = argv;
  for (std::string& a : expanded) {
    size_t at;
    while ((at = a.find("@FOLDER@")) != std::string::npos)
      a.replace(at, 8, folder_ + "/run");
  }
  std::vector<char*> args;
  for (std::string& a : expanded)
    args.push_back(&a[0]);
  args.push_back(nullptr);
  std::vector<std::string> env_copy;
  for (char** e = environ; *e; ++e)
    env_copy.push_back(*e);
  env_copy.insert(env_copy.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_copy)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);

  int in[2], out[2], err[2], control[2], status[2];
  if (pipe2(in, O_CLOEXEC) != 0)
    return false;
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(control, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0)
    return false;
  pid_t test = getpid();
  keeper_ = fork();
  if (keeper_ == 0)
    RunKeeper(test, control[0], status[1], in[0], out[1], err[1], args.data(),
              envp.data(), stop_grace_ms_);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(control[0]);
  close(status[1]);
  if (keeper_ < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    close(control[1]);
    close(status[0]);
    return false;
  }
  // The keeper leads the group; set it here too so a signal sent at once
  // already reaches the group.
  setpgid(keeper_, keeper_);
  stdin_fd_ = in[1];
  control_fd_ = control[1];
  reader_ = std::thread(&PeerProcess::ReadLoop, this, out[0], err[0], status[0]);

  // Only a hung start reaches the bound: forking a sanitizer build's large
  // address space on a loaded machine can take seconds.
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::seconds(60),
                    [this] { return pid_ > 0 || group_gone_; });
  return pid_ > 0;
}

void PeerProcess::ReadLoop(int out_fd, int err_fd, int status_fd) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {status_fd, POLLIN, 0}};
  std::string status_bytes;
  int open_fds = 3;
  bool got_pid = false;
  while (open_fds > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR)
        continue;
      std::lock_guard<std::mutex> hold(lock_);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        if (i == 0)
          out_ended_ = true;
        if (i == 2)
          group_gone_ = true;
      } else if (i == 0) {
        out_.append(buffer, n);
        size_t nl;
        while ((nl = out_.find('\n', line_start_)) != std::string::npos) {
          lines_.push_back(out_.substr(line_start_, nl - line_start_));
          line_start_ = nl + 1;
        }
      } else if (i == 1) {
        err_.append(buffer, n);
      } else {
        status_bytes.append(buffer, n);
        while (status_bytes.size() >= sizeof(int)) {
          int value;
          memcpy(&value, status_bytes.data(), sizeof(value));
          status_bytes.erase(0, sizeof(value));
          if (!got_pid) {
            got_pid = true;
            pid_ = value;
          } else {
            exited_ = true;
            status_ = WIFEXITED(value) ? WEXITSTATUS(value)
                                       : 128 + WTERMSIG(value);
          }
        }
      }
      changed_.notify_all();
    }
  }
}

bool PeerProcess::Send(const std::string& text) {
  if (stdin_fd_ < 0)
    return false;
  signal(SIGPIPE, SIG_IGN);
  return WriteAll(stdin_fd_, text.data(), text.size());
}

void PeerProcess::CloseInput() { CloseFd(&stdin_fd_); }

std::string PeerProcess::ReadLine(int timeout_ms) {
  int i = WaitForLine([](const std::string&) { return true; }, timeout_ms);
  return i < 0 ? "" : Line(i);
}

int PeerProcess::WaitForLine(const std::function<bool(const std::string&)>& match,
                             int timeout_ms, size_t from) {
  std::unique_lock<std::mutex> hold(lock_);
  int found = -1;
  changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
    for (size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i])) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return out_ended_;
  });
  return found;
}

std::vector<std::string> PeerProcess::Lines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

std::string PeerProcess::Line(int index) const {
  std::lock_guard<std::mutex> hold(lock_);
  return index >= 0 && static_cast<size_t>(index) < lines_.size() ? lines_[index]
                                                                  : "";
}

bool PeerProcess::WaitForPort(int port, int timeout_ms) {
  long long end = MonotonicMs() + timeout_ms;
  // Bounded: the program has no other way to say it is ready; the wait
  // between tries ends early when it exits.
  for (int tries = 0; tries < 10000; ++tries) {
    // Reading the sockets first keeps the walk through the processes to the
    // moments when someone listens there.
    std::vector<unsigned long> sockets = LoopbackListeners(port);
    if (!sockets.empty() && GroupHoldsSocket(keeper_, sockets))
      return true;
    long long left = end - MonotonicMs();
    if (left <= 0)
      return false;
    std::unique_lock<std::mutex> hold(lock_);
    if (changed_.wait_for(hold, std::chrono::milliseconds(left < 20 ? left : 20),
                          [this] { return exited_ || group_gone_; }))
      return false;
  }
  return false;
}

int PeerProcess::Wait(int timeout_ms, const std::function<void()>& between) {
  long long end = MonotonicMs() + timeout_ms;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (exited_ || group_gone_)
      return exited_ ? status_ : -1;
    long long left = end - MonotonicMs();
    if (left <= 0)
      return -1;
    if (between) {
      hold.unlock();
      between();
      hold.lock();
      changed_.wait_for(hold, std::chrono::milliseconds(left < 10 ? left : 10),
                        [this] { return exited_ || group_gone_; });
    } else {
      changed_.wait_for(hold, std::chrono::milliseconds(left),
                        [this] { return exited_ || group_gone_; });
    }
  }
}

bool PeerProcess::running() {
  std::lock_guard<std::mutex> hold(lock_);
  return keeper_ > 0 && pid_ > 0 && !exited_ && !group_gone_;
}

void PeerProcess::Stop() {
  CloseFd(&stdin_fd_);
  CloseFd(&control_fd_);
  if (keeper_ > 0) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (!changed_.wait_for(hold, std::chrono::milliseconds(stop_grace_ms_ + 2000),
                             [this] { return group_gone_; })) {
        kill(-keeper_, SIGKILL);
      }
    }
    waitpid(keeper_, nullptr, 0);
    keeper_ = -1;
  }
  if (reader_.joinable())
    reader_.join();
}

std::string PeerProcess::Output() const {
  std::lock_guard<std::mutex> hold(lock_);
  return out_;
}

std::string PeerProcess::Errors() const {
  std::lock_guard<std::mutex> hold(lock_);
  return err_;
}

namespace {

// A TCP socket bound to 127.0.0.1 on a port the kernel picks; -1 on failure.
int BindLoopback(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  *port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    *port = ntohs(addr.sin_port);
    return s;
  }
  if (s >= 0)
    close(s);
  return -1;
}

}  // namespace

int FreeLoopbackPort() {
  int port = 0;
  int s = BindLoopback(&port);
  if (s >= 0)
    close(s);
  return port;
}

// No SO_REUSEADDR: that alone keeps another socket from binding the port.
RefusingLoopbackPort::RefusingLoopbackPort() { fd_ = BindLoopback(&port_); }

RefusingLoopbackPort::~RefusingLoopbackPort() {
  if (fd_ >= 0)
    close(fd_);
}

int StartProxyPeer(PeerProcess* peer, const std::string& kind,
                   const std::vector<std::string>& extra) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = FreeLoopbackPort();
    if (!port)
      continue;
    std::vector<std::string> argv = {"bash", SourceDir() + "/scripts/proxy-peer.sh",
                                     kind, "@FOLDER@", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer->Stop();
    if (peer->Start(argv) && peer->WaitForPort(port))
      return port;
  }
  return 0;
}

bool PythonPeer::Start(const std::string& script,
                       const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", "-u", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!process_.Start(argv))
    return false;
  // A start-up wait only bounds a broken run: generous, for a loaded machine.
  port_ = atoi(process_.ReadLine(60000).c_str());
  return port_ > 0;
}

}  // namespace rktest
