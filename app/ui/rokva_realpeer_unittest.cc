// ctest-labels: realpeer
// The application itself, started with a stored account against the local
// service, on the offscreen platform and on an X server (Xvfb): it signs in,
// and quits cleanly (sign-out, exit status 0) when asked to terminate.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"

namespace {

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

class Rokva : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<rktest::LocalService>();
    if (!service_->ok()) {
      if (getenv("CI") != nullptr)
        FAIL() << "the local service did not start";
      GTEST_SKIP() << "the local service did not start";
    }
    char tmpl[] = "/tmp/rkapp-run-XXXXXX";
    config_ = mkdtemp(tmpl);
    mkdir((config_ + "/rokva").c_str(), 0700);
    std::ofstream(config_ + "/rokva/defaults.json")
        << "{\"account\":\"alice\",\"password\":\"alice-pass\",\"drawSpeed\":\"middle\"}";
  }
  void TearDown() override {
    if (!config_.empty())
      system(("rm -rf " + config_).c_str());
  }
  std::vector<std::string> Env(const std::string& platform, const std::string& display) {
    std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + config_,
        "XDG_RUNTIME_DIR=" + config_,
        "RK_APP_XMPP_SERVER=127.0.0.1:" + service_->port(),
        "RK_APP_XMPP_DOMAIN=" + service_->domain(),
        "QT_QPA_PLATFORM=" + platform,
    };
    if (!display.empty())
      env.push_back("DISPLAY=" + display);
    return env;
  }
  // Starts the application, waits for the sign-in, quits it.
  void RunOnce(const std::vector<std::string>& env) {
    Child app({rktest::BinaryDir() + "/app/ui/rokva"}, env);
    EXPECT_NE("", app.WaitForText("OnXmppStateCallback >> 3 0 0", 30000)) << app.Output();
    EXPECT_EQ(0, app.Terminate(15000)) << app.Output();
    EXPECT_NE("", app.WaitForText("rokva: exit 0", 5000)) << app.Output();
  }

  std::unique_ptr<rktest::LocalService> service_;
  std::string config_;
};

TEST_F(Rokva, SignsInAndQuitsOffscreen) {
  RunOnce(Env("offscreen", ""));
}

TEST_F(Rokva, SignsInAndQuitsUnderXvfb) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::string fd = std::to_string(fds[1]);
  pid_t x = fork();
  if (x == 0) {
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string display;
  char c;
  // Xvfb writes the display number and a line end once it accepts clients;
  // the read ends at EOF when it could not start.
  while (read(fds[0], &c, 1) == 1 && c != '\n')
    display += c;
  close(fds[0]);
  if (display.empty()) {
    kill(x, SIGKILL);
    waitpid(x, nullptr, 0);
    if (getenv("CI") != nullptr)
      FAIL() << "Xvfb did not start";
    GTEST_SKIP() << "Xvfb did not start (scripts/install-deps.sh)";
  }
  RunOnce(Env("xcb", ":" + display));
  kill(x, SIGTERM);
  waitpid(x, nullptr, 0);
}

}  // namespace
