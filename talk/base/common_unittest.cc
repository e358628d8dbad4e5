#include "talk/base/common.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace talk_base {
namespace {

// Waits (at most 10 s) for the child pid to end or stop (under a tracer);
// false on time-out. A change after SIGCHLD is blocked here wakes the wait.
bool WaitFor(pid_t pid, int* status) {
  sigset_t child, old;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, &old);
  bool done = false;
  timespec wait = {10, 0};
  for (int round = 0; round < 100 && !done; ++round) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r != 0) {
      done = r == pid;
      break;
    }
    if (sigtimedwait(&child, nullptr, &wait) < 0 && errno == EAGAIN)
      break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
  }
  return done;
}

// Without a debugger a failed assertion logs and the process goes on.
TEST(Break, ProcessGoesOnWithoutDebugger) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = Assert(false, "Fn", __FILE__, __LINE__, "false");
    Break();
    _exit(ok ? 1 : 7);  // 7: Assert returned false and we got here
  }
  int status = 0;
  ASSERT_TRUE(WaitFor(pid, &status));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(7, WEXITSTATUS(status));
}

// Under an attached tracer (a debugger) Break stops with SIGTRAP, and the
// process continues once the debugger lets it.
TEST(Break, TrapsUnderDebugger) {
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    char ok = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 1 : 0;
    if (write(pipefd[1], &ok, 1) != 1 || !ok)
      _exit(2);
    Break();
    _exit(0);
  }
  close(pipefd[1]);
  char traced = 0;
  ssize_t n = read(pipefd[0], &traced, 1);
  close(pipefd[0]);
  int status = 0;
  if (n != 1 || !traced) {
    WaitFor(pid, &status);
    GTEST_SKIP() << "tracing is not permitted here";
  }
  ASSERT_TRUE(WaitFor(pid, &status));
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(SIGTRAP, WSTOPSIG(status));
  ASSERT_EQ(0, ptrace(PTRACE_CONT, pid, nullptr, nullptr));
  ASSERT_TRUE(WaitFor(pid, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace talk_base
