#pragma once

// Test helpers over processes: the local service (prosody through
// scripts/local-service.sh, on a free loopback port, stopped again when the
// helper goes, also on failure) and the command-line host program, driven
// through its standard input and read line by line. Header-only: the tests
// of the exported interface link the shared library and nothing else.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rktest {

inline std::string SourceDir() {
  const char* dir = getenv("RK_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

inline std::string BinaryDir() {
  const char* dir = getenv("RK_BINARY_DIR");
  return dir != nullptr ? dir : ".";
}

// Runs a shell command and answers its standard output.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
    out.append(buf, n);
  pclose(pipe);
  return out;
}

class LocalService {
 public:
  // env: extra "NAME=value " assignments for the service (may be empty).
  explicit LocalService(const std::string& env = "") {
    char tmpl[] = "/tmp/rkcore-service-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    std::string out =
        Shell("env " + env + " RK_SERVICE_PORT=0 RK_SERVICE_ACCOUNTS='alice:alice-pass bob:bob-pass carol:carol-pass' bash " +
              SourceDir() + "/scripts/local-service.sh start --dir " + dir_ +
              " 2>&1");
    port_ = Value(out, "RK_SERVICE_PORT=");
    domain_ = Value(out, "RK_SERVICE_DOMAIN=");
    pid_ = Value(out, "RK_SERVICE_PID=");
    out_ = out;
    if (port_.empty())
      fprintf(stderr, "local service did not start:\n%s\n", out.c_str());
  }
  ~LocalService() {
    Shell("bash " + SourceDir() + "/scripts/local-service.sh stop --dir " +
          dir_ + " >/dev/null 2>&1");
    Shell("rm -rf " + dir_);
  }
  bool ok() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  const std::string& domain() const { return domain_; }
  // Any other "NAME=value" line that the start printed; empty when absent.
  std::string Setting(const std::string& name) const { return Value(out_, name + "="); }
  // Kills prosody outright (no stream end is sent).
  void Kill() {
    if (!pid_.empty())
      kill(atoi(pid_.c_str()), SIGKILL);
  }

 private:
  static std::string Value(const std::string& out, const std::string& key) {
    size_t pos = out.find(key);
    if (pos == std::string::npos)
      return "";
    pos += key.size();
    return out.substr(pos, out.find('\n', pos) - pos);
  }

  std::string dir_;
  std::string port_;
  std::string domain_;
  std::string pid_;
  std::string out_;
};

// One host program: commands go to its standard input, its output lines are
// collected by a reader thread.
class Host {
 public:
  Host(const LocalService& service, const std::string& user,
       const std::string& resource, const std::string& password,
       const std::vector<std::string>& env = {})
      : Host(service.domain(), service.port(), user, resource, password, env) {
  }
  // Against any server on 127.0.0.1 at `port`; the host's own log (its
  // standard error) goes to the file `log_path` when one is given.
  Host(const std::string& domain, const std::string& port,
       const std::string& user, const std::string& resource,
       const std::string& password, const std::vector<std::string>& env,
       const std::string& log_path = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (!log_path.empty()) {
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0)
          dup2(log, 2);
      }
      for (const std::string& e : env)
        putenv(strdup(e.c_str()));
      std::string host = BinaryDir() + "/tools/rkhost";
      execl(host.c_str(), host.c_str(), user.c_str(), domain.c_str(),
            resource.c_str(), password.c_str(), "127.0.0.1", port.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~Host() {
    if (pid_ > 0 && exit_code_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0)
      close(in_);
    if (reader_.joinable())
      reader_.join();
    if (out_ >= 0)
      close(out_);
  }

  pid_t pid() const { return pid_; }

  void Send(const std::string& line) {
    std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) < 0)
      perror("write");
  }

  // Waits for the first line at or after index from that satisfies match;
  // answers its index, or -1 after timeout_ms.
  int WaitFor(const std::function<bool(const std::string&)>& match,
              int timeout_ms, size_t from = 0) {
    std::unique_lock<std::mutex> lock(lock_);
    int found = -1;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  int WaitForPrefix(const std::string& prefix, int timeout_ms,
                    size_t from = 0) {
    return WaitFor(
        [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; },
        timeout_ms, from);
  }
  int WaitForText(const std::string& text, int timeout_ms, size_t from = 0) {
    return WaitFor(
        [&](const std::string& l) { return l.find(text) != std::string::npos; },
        timeout_ms, from);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_;
  }
  std::string Line(int index) {
    std::lock_guard<std::mutex> lock(lock_);
    return index >= 0 && static_cast<size_t>(index) < lines_.size()
               ? lines_[index]
               : "";
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_.size();
  }
  // Sends quit and waits (bounded) for the exit; answers the exit code, or
  // -1 when it did not end in time.
  int Quit(int timeout_ms = 10000) {
    Send("quit");
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return exit_code_;
      }
      usleep(20000);
    }
    return -1;
  }

 private:
  void Read() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0)
        break;
      partial.append(buf, n);
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(lock_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(lock_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int exit_code_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace rktest
