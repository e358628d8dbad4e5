// ctest-labels: threads
#include "talk/base/sigpipe.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "talk/base/thread.h"
#include "testsupport/forkedpeer.h"

namespace talk_base {
namespace {

// A write with write() to a socket whose peer has gone: what the RFB
// library does when the far VNC server closes. Returns errno (0 when the
// write went through).
int WriteToClosedPeer() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return -1;
  close(fds[1]);
  int error = write(fds[0], "x", 1) < 0 ? errno : 0;
  close(fds[0]);
  return error;
}

// On a library thread: a write there and one on a thread it starts.
class WriteOnThread : public Runnable {
 public:
  void Run(Thread*) override {
    int inner = -1;
    std::thread started([&inner] { inner = WriteToClosedPeer(); });
    started.join();
    result = WriteToClosedPeer() == EPIPE && inner == EPIPE ? 0 : 1;
  }
  int result = 1;
};

bool SigpipeBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Each case runs in a child with SIGPIPE at its default (ending the
// process), as in a host program that never thought of it: the unguarded
// write kills the child, the guarded ones give EPIPE, leave nothing pending
// and the mask as it was.
TEST(Sigpipe, WritesToAClosedPeerGiveEpipe) {
  struct Case {
    const char* name;
    int (*body)();
    int status;  // the child's exit status
  } cases[] = {
      {"unguarded", [] { return WriteToClosedPeer() == EPIPE ? 0 : 1; }, 128 + SIGPIPE},
      {"scoped",
       [] {
         {
           ScopedSigpipeBlock block;
           if (WriteToClosedPeer() != EPIPE)
             return 1;
         }
         return SigpipeBlocked() || SigpipePending() ? 2 : 0;
       },
       0},
      {"scoped twice, nested",
       [] {
         ScopedSigpipeBlock outer;
         {
           ScopedSigpipeBlock inner;
           if (WriteToClosedPeer() != EPIPE)
             return 1;
         }
         if (!SigpipeBlocked())
           return 2;
         return WriteToClosedPeer() == EPIPE ? 0 : 3;
       },
       0},
      {"own thread",
       [] {
         int result = 1;
         std::thread t([&result] {
           BlockSigpipeOnThisThread();
           result = WriteToClosedPeer() == EPIPE && WriteToClosedPeer() == EPIPE ? 0 : 1;
         });
         t.join();
         // Only that thread's mask changed.
         return result != 0 ? result : SigpipeBlocked() ? 2 : 0;
       },
       0},
      {"library thread and the threads it starts",
       [] {
         Thread thread;
         WriteOnThread run;
         if (!thread.Start(&run))
           return 3;
         thread.Join();
         return run.result != 0 ? run.result : SigpipeBlocked() ? 2 : 0;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rktest::ForkedPeer child;
    auto body = c.body;
    ASSERT_TRUE(child.Start([body](int, int) {
      signal(SIGPIPE, SIG_DFL);
      return body();
    }));
    EXPECT_EQ(c.status, child.Wait(60000));
  }
}

}  // namespace
}  // namespace talk_base
