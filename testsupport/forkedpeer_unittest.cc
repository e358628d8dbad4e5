// ctest-labels: threads
#include "testsupport/forkedpeer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testsupport/processwatch_testutil.h"

namespace rktest {
namespace {

// The child's bytes reach the test, the test's end of input reaches the
// child, and the child's result is its exit status.
TEST(ForkedPeer, TalksAndEndsWithItsResult) {
  ForkedPeer peer;
  ASSERT_TRUE(peer.Start([](int to_test, int from_test) {
    (void)!write(to_test, "hi\n", 3);
    char c;
    while (read(from_test, &c, 1) == 1) {
    }
    return 3;
  }));
  EXPECT_EQ("hi", peer.ReadLine());
  EXPECT_EQ(-1, peer.Wait(50));  // still waiting for the end of input
  peer.CloseInput();
  EXPECT_EQ(3, peer.Wait(10000));
}

// A child that ignores the end of input is killed when the object goes.
TEST(ForkedPeer, StopKillsAStubbornChild) {
  pid_t child;
  {
    ForkedPeer peer;
    ASSERT_TRUE(peer.Start([](int to_test, int) {
      (void)!write(to_test, "R", 1);
      for (;;)
        pause();
      return 0;
    }));
    ASSERT_EQ('R', peer.ReadByte());
    child = peer.pid();
    peer.Stop(100);
  }
  EXPECT_TRUE(WaitUntilGone({child}, 10000));
}

// When the test process dies (SIGKILL: no destructor runs), its forked
// peer dies with it.
TEST(ForkedPeer, DiesWithTheTest) {
  int report[2];
  ASSERT_EQ(0, pipe(report));
  pid_t test = fork();  // stands in for the test process
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(report[0]);
    ForkedPeer peer;
    if (!peer.Start([](int to_test, int) {
          (void)!write(to_test, "R", 1);
          for (;;)
            pause();
          return 0;
        }) ||
        peer.ReadByte() != 'R')
      _exit(1);
    pid_t child = peer.pid();
    (void)!write(report[1], &child, sizeof(child));
    for (;;)
      pause();
  }
  close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof(child)), read(report[0], &child, sizeof(child)));
  close(report[0]);
  kill(test, SIGKILL);
  int status;
  waitpid(test, &status, 0);
  EXPECT_TRUE(WaitUntilGone({child}, 10000));
}

}  // namespace
}  // namespace rktest
