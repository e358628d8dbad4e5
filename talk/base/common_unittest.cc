#include "talk/base/common.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testsupport/expectedassert.h"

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

// An assertion that fires in a test fails that test, from the test's thread
// or any other, even when the caller recovers and nothing else goes wrong.
TEST(Assert, UnexpectedAssertFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(ASSERT(1 + 1 == 3), "ASSERT FAILED: 1 + 1 == 3");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        std::thread other([] { ASSERT(2 + 2 == 5); });
        other.join();
      },
      "ASSERT FAILED: 2 + 2 == 5");
  // An expectation of another assertion does not cover this one.
  rktest::ExpectedAssert other("x != nullptr");
  EXPECT_NONFATAL_FAILURE(ASSERT(3 + 3 == 7), "ASSERT FAILED: 3 + 3 == 7");
  const char* x = nullptr;
  ASSERT(x != nullptr);
  EXPECT_EQ(1, other.count());
}

// A test that misuses on purpose declares the assertion; it is counted, not
// a failure, and an expected assertion that never fires fails the test.
TEST(Assert, ExpectedAssertIsCountedAndMustFire) {
  {
    rktest::ExpectedAssert expected("1 + 1 == 3");
    ASSERT(1 + 1 == 3);
    EXPECT_FALSE(VERIFY(1 + 1 == 3));
    std::thread other([] { ASSERT(1 + 1 == 3); });
    other.join();
    EXPECT_EQ(3, expected.count());
  }
  EXPECT_NONFATAL_FAILURE(
      { rktest::ExpectedAssert never("a == b"); },
      "the expected assertion \"a == b\" did not fire");
}

}  // namespace
}  // namespace talk_base
