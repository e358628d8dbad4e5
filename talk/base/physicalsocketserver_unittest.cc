// ctest-labels: threads
#include "talk/base/physicalsocketserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/thread.h"
#include "testsupport/latch.h"

namespace talk_base {
namespace {

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  }
  closedir(dir);
  fds.erase(own);
  return fds;
}

// The read end of the wake-up pipe of a server made between two snapshots.
int FindWakeupReadEnd(const std::set<int>& before) {
  std::set<int> after = OpenDescriptors();
  for (std::set<int>::iterator it = after.begin(); it != after.end(); ++it) {
    if (before.count(*it)) continue;
    int flags = fcntl(*it, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) return *it;
  }
  return -1;
}

int BytesInPipe(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// Any number of wake-ups before a wait end one wait only and leave at most
// one byte in the pipe (none: no wait was running to need one); the next
// wait with a time-out then runs to its end.
TEST(PhysicalSocketServer, WakeUpsCoalesceToOneByte) {
  std::set<int> before = OpenDescriptors();
  PhysicalSocketServer ss;
  int rd = FindWakeupReadEnd(before);
  ASSERT_GE(rd, 0);
  EXPECT_EQ(0, BytesInPipe(rd));
  for (int i = 0; i < 10; ++i) ss.WakeUp();
  EXPECT_LE(BytesInPipe(rd), 1);
  EXPECT_TRUE(ss.Wait(kForever, true));  // returns at once
  EXPECT_EQ(0, BytesInPipe(rd));
  uint32 start = Time();
  EXPECT_TRUE(ss.Wait(30, true));
  EXPECT_GE(TimeSince(start), 25);
}

// Wait(0) with nothing ready polls once and returns true.
TEST(PhysicalSocketServer, ZeroWaitPolls) {
  PhysicalSocketServer ss;
  EXPECT_TRUE(ss.Wait(0, true));
  EXPECT_TRUE(ss.Wait(0, false));
}

// A dispatcher over one end of a socket pair that records what it gets.
class PairDispatcher : public Dispatcher {
 public:
  PairDispatcher(PhysicalSocketServer* ss, int fd, uint32 requested)
      : ss_(ss), fd_(fd), requested_(requested) {
    ss_->Add(this);
  }
  virtual ~PairDispatcher() {
    if (registered_) ss_->Remove(this);
  }
  virtual uint32 GetRequestedEvents() override { return requested_; }
  virtual void OnPreEvent(uint32) override {}
  virtual void OnEvent(uint32 ff, int) override {
    events |= ff;
    ++calls;
    if (on_event) on_event(this);
  }
  virtual int GetDescriptor() override { return fd_; }
  virtual bool IsDescriptorClosed() override { return false; }
  void Unregister() {
    ss_->Remove(this);
    registered_ = false;
  }

  PhysicalSocketServer* ss_;
  int fd_;
  uint32 requested_;
  bool registered_ = true;
  uint32 events = 0;
  int calls = 0;
  std::function<void(PairDispatcher*)> on_event;
};

// Ready sockets are served only when process_io is true; a descriptor that
// is readable and writable gets one call with both bits.
TEST(PhysicalSocketServer, ProcessIoGatesSocketEvents) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  PhysicalSocketServer ss;
  PairDispatcher d(&ss, sv[0], DE_READ | DE_WRITE);
  ASSERT_EQ(1, write(sv[1], "x", 1));
  EXPECT_TRUE(ss.Wait(20, false));
  EXPECT_EQ(0, d.calls);
  d.on_event = [](PairDispatcher* p) { p->requested_ = 0; };
  EXPECT_TRUE(ss.Wait(0, true));
  EXPECT_EQ(1, d.calls);
  EXPECT_EQ(static_cast<uint32>(DE_READ | DE_WRITE), d.events);
  close(sv[0]);
  close(sv[1]);
}

// A handler that closes another ready socket (unregistering it) in the
// same pass must not leave that descriptor for the next select(): EBADF
// there would end the thread's loop.
TEST(PhysicalSocketServer, DescriptorClosedDuringPass) {
  int a[2], b[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, a));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, b));
  PhysicalSocketServer ss;
  PairDispatcher first(&ss, a[0], DE_READ);
  PairDispatcher second(&ss, b[0], DE_READ);
  first.on_event = [&second](PairDispatcher* p) {
    second.Unregister();
    close(second.fd_);
    p->requested_ = 0;
  };
  ASSERT_EQ(1, write(a[1], "x", 1));
  ASSERT_EQ(1, write(b[1], "y", 1));
  EXPECT_TRUE(ss.Wait(0, true));
  EXPECT_EQ(1, first.calls);
  EXPECT_EQ(0, second.calls);
  EXPECT_TRUE(ss.Wait(0, true));
  close(a[0]);
  close(a[1]);
  close(b[1]);
}

// A signal arriving in the middle of a wait does not end it, whether the
// wait is in select() over a socket or on the wake-up alone.
std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

std::vector<long> SelectCalls() {
  std::vector<long> calls = {SYS_pselect6};
#ifdef SYS_select
  calls.push_back(SYS_select);
#endif
  return calls;
}

TEST(PhysicalSocketServer, InterruptedWaitKeepsWaiting) {
  if (!rktest::CanSeeSystemCalls())
    GTEST_SKIP() << "this kernel does not show a thread's system call";
  struct sigaction act;
  memset(&act, 0, sizeof(act));
  act.sa_handler = &CountSignal;  // no SA_RESTART: select() gets EINTR
  ASSERT_EQ(0, sigaction(SIGUSR1, &act, NULL));

  struct Row {
    const char* name;
    bool with_socket;
    std::vector<long> blocked_in;
  };
  const Row rows[] = {
      {"select() over a socket", true, SelectCalls()},
      {"no socket: the wake-up's condition variable", false, {SYS_futex}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_signals = 0;
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    PhysicalSocketServer ss;
    std::unique_ptr<PairDispatcher> d;
    if (row.with_socket) d.reset(new PairDispatcher(&ss, sv[0], DE_READ));
    std::atomic<bool> returned(false);
    std::promise<std::pair<pthread_t, pid_t>> started;
    std::thread waiter([&] {
      started.set_value({pthread_self(), gettid()});
      EXPECT_TRUE(ss.Wait(kForever, true));
      returned = true;
    });
    const std::pair<pthread_t, pid_t> thread = started.get_future().get();
    auto waiting = [&] {
      return returned || rktest::InCall(thread.second, row.blocked_in);
    };
    EXPECT_TRUE(rktest::PollUntil(waiting));
    for (int i = 0; i < 5; ++i) {
      pthread_kill(thread.first, SIGUSR1);
      EXPECT_TRUE(rktest::PollUntil([&] { return g_signals == i + 1; }));
      // Back in its wait after the handler, not returned.
      EXPECT_TRUE(rktest::PollUntil(waiting));
      EXPECT_FALSE(returned) << "signal " << i << " ended the wait";
    }
    ss.WakeUp();
    waiter.join();
    EXPECT_TRUE(returned);
    if (d) {
      EXPECT_EQ(0, d->calls);
    }
    d.reset();
    close(sv[0]);
    close(sv[1]);
  }
  signal(SIGUSR1, SIG_DFL);
}

// A wake-up from another thread ends a wait without limit of either kind:
// in select() over a socket, on the wake-up alone (no socket, or socket
// events switched off).
TEST(PhysicalSocketServer, WakeUpFromAnotherThreadEndsEveryKindOfWait) {
  struct Row {
    const char* name;
    bool with_socket;
    bool process_io;
  };
  const Row rows[] = {
      {"no socket", false, true},
      {"select() over a socket", true, true},
      {"socket events off", true, false},
      {"no socket, events off", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    PhysicalSocketServer ss;
    std::unique_ptr<PairDispatcher> d;
    if (row.with_socket) d.reset(new PairDispatcher(&ss, sv[0], DE_READ));
    for (int round = 0; round < 20; ++round) {
      std::promise<void> about_to_wait;
      std::future<void> done = std::async(std::launch::async, [&] {
        about_to_wait.set_value();
        EXPECT_TRUE(ss.Wait(kForever, row.process_io));
      });
      about_to_wait.get_future().wait();
      ss.WakeUp();  // before or during the wait: it ends either way
      if (done.wait_for(std::chrono::seconds(10)) !=
          std::future_status::ready) {
        ADD_FAILURE() << "wait not ended in round " << round;
        ss.WakeUp();  // let the thread go before giving up
        done.wait();
        break;
      }
    }
    if (d) {
      EXPECT_EQ(0, d->calls);
    }
    d.reset();
    close(sv[0]);
    close(sv[1]);
  }
}

// A wake-up that came while no wait ran is taken by the next wait, of
// whichever kind, exactly once: the wait after it runs to its end.
TEST(PhysicalSocketServer, PendingWakeUpIsTakenOnceByEitherKindOfWait) {
  struct Row {
    const char* name;
    bool with_socket;
    bool first_io;   // the wait that takes the wake-up
    bool second_io;  // the wait that must run to its end
  };
  const Row rows[] = {
      {"no socket", false, true, true},
      {"select() takes it, then a wait without I/O", true, true, false},
      {"a wait without I/O takes it, then select()", true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    std::set<int> before = OpenDescriptors();
    PhysicalSocketServer ss;
    int rd = FindWakeupReadEnd(before);
    ASSERT_GE(rd, 0);
    std::unique_ptr<PairDispatcher> d;
    if (row.with_socket) d.reset(new PairDispatcher(&ss, sv[0], DE_READ));
    for (int i = 0; i < 3; ++i) ss.WakeUp();
    EXPECT_LE(BytesInPipe(rd), 1);
    EXPECT_TRUE(ss.Wait(kForever, row.first_io));  // returns at once
    EXPECT_EQ(0, BytesInPipe(rd));
    uint32 start = Time();
    EXPECT_TRUE(ss.Wait(30, row.second_io));
    EXPECT_GE(TimeSince(start), 25);
    d.reset();
    close(sv[0]);
    close(sv[1]);
  }
}

// A wake-up that came before a wait over a socket that stays readable ends
// that wait after one pass, which serves the socket once.
TEST(PhysicalSocketServer, PendingWakeUpEndsAWaitAfterOnePass) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  PhysicalSocketServer ss;
  PairDispatcher d(&ss, sv[0], DE_READ);
  // Never reads, so the socket stays readable; stops asking after 1000
  // passes so that a wait that would not end still runs out.
  d.on_event = [](PairDispatcher* p) {
    if (p->calls == 1000) p->requested_ = 0;
  };
  ASSERT_EQ(1, write(sv[1], "x", 1));
  ss.WakeUp();
  EXPECT_TRUE(ss.Wait(1000, true));
  EXPECT_EQ(1, d.calls);
  close(sv[0]);
  close(sv[1]);
}

// A descriptor that select() cannot hold is refused where sockets are
// wrapped (closed, EMFILE) and never indexes the sets.
TEST(PhysicalSocketServer, RefusesDescriptorsBeyondFdSetSize) {
  struct rlimit rl;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  if (rl.rlim_max <= static_cast<rlim_t>(FD_SETSIZE) + 10) {
    GTEST_SKIP() << "the descriptor limit does not reach FD_SETSIZE";
  }
  rlimit raised = rl;
  raised.rlim_cur = FD_SETSIZE + 10;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  int big = FD_SETSIZE + 5;
  ASSERT_EQ(big, dup2(s, big));
  close(s);

  PhysicalSocketServer ss;
  errno = 0;
  EXPECT_TRUE(ss.WrapSocket(big) == NULL);
  EXPECT_EQ(EMFILE, errno);
  EXPECT_EQ(-1, fcntl(big, F_GETFD));  // closed

  // A dispatcher with such a descriptor is skipped, not indexed.
  int p[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(big, dup2(p[0], big));
  {
    PairDispatcher d(&ss, big, DE_READ);
    ASSERT_EQ(1, write(p[1], "x", 1));
    EXPECT_TRUE(ss.Wait(0, true));
    EXPECT_EQ(0, d.calls);
  }
  close(big);
  close(p[0]);
  close(p[1]);
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Closing a socket inside its own read handler, with the thread's message
// loop running, does not end that loop.
class CloseOnRead : public sigslot::has_slots<> {
 public:
  void OnRead(AsyncSocket* s) {
    s->Close();
    // A new socket may take the same descriptor number right away.
    replacement = Thread::Current()->socketserver()->CreateAsyncSocket(
        SOCK_STREAM);
    closed.CountDown();
  }
  rktest::Latch closed;
  AsyncSocket* replacement = NULL;
};

class Flag : public MessageHandler {
 public:
  virtual void OnMessage(Message*) override { ran = true; }
  std::atomic<bool> ran{false};
};

class AttachSocket : public MessageHandler {
 public:
  virtual void OnMessage(Message*) override {
    PhysicalSocketServer* ss =
        static_cast<PhysicalSocketServer*>(Thread::Current()->socketserver());
    socket = ss->WrapSocket(fd);
    socket->SignalReadEvent.connect(handler, &CloseOnRead::OnRead);
  }
  int fd = -1;
  CloseOnRead* handler = NULL;
  AsyncSocket* socket = NULL;
};

TEST(PhysicalSocketServer, SocketClosedInOwnHandlerKeepsLoopRunning) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  Thread t;
  ASSERT_TRUE(t.Start());
  CloseOnRead closer;
  AttachSocket attach;
  attach.fd = sv[0];
  attach.handler = &closer;
  t.Send(&attach);
  ASSERT_EQ(1, write(sv[1], "x", 1));
  ASSERT_TRUE(closer.closed.Wait());
  // The loop still serves messages.
  Flag flag;
  t.Send(&flag);
  EXPECT_TRUE(flag.ran);
  t.Stop();
  delete closer.replacement;
  delete attach.socket;
  close(sv[1]);
}

}  // namespace
}  // namespace talk_base
