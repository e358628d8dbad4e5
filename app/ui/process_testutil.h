#pragma once

// Tests that run the application as a process: a child program with its
// output lines collected, and a private X server (Xvfb) on a free display.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A child program with extra environment; its output lines are collected.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      // Under LeakSanitizer: the libraries under Qt keep caches to exit.
      std::string lsan = "LSAN_OPTIONS=suppressions=" +
                         std::string(getenv("RK_SOURCE_DIR") ? getenv("RK_SOURCE_DIR") : ".") +
                         "/app/ui/lsan.supp";
      putenv(strdup(lsan.c_str()));
      for (const std::string& e : env)
        putenv(strdup(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    reader_ = std::thread([this] {
      std::string pending;
      char buf[4096];
      ssize_t n;
      while ((n = read(out_, buf, sizeof(buf))) > 0) {
        std::lock_guard<std::mutex> hold(lock_);
        pending.append(buf, n);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> hold(lock_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    if (pid_ > 0 && status_ == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable())
      reader_.join();
    if (out_ >= 0)
      close(out_);
  }
  // The first line holding text, within timeout_ms; empty when none came.
  std::string WaitForText(const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> hold(lock_);
    std::string found;
    cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      for (auto& l : lines_)
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      return eof_;
    });
    return found;
  }
  // SIGTERM, then the exit status within timeout_ms (-1 when it hung).
  int Terminate(int timeout_ms) {
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      WaitForText("\x01never", 20);  // a bounded pause on the output
    }
    return -1;
  }
  std::string Output() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string all;
    for (auto& l : lines_)
      all += l + "\n";
    return all;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// Xvfb on the first free display; display() is ":N", empty when it could
// not start. Stopped when this goes.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    // Xvfb writes the display number and a line end once it accepts
    // clients; the read ends at EOF when it could not start.
    while (read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(fds[0]);
    if (!number.empty())
      display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};
