// ctest-labels: threads
#include "talk/base/thread.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/asyncsocket.h"
#include "talk/base/socketaddress.h"
#include "testsupport/latch.h"
#include "testsupport/expectedassert.h"

namespace talk_base {
namespace {

// Counts the messages it receives, on whatever thread.
class CountingHandler : public MessageHandler {
 public:
  virtual void OnMessage(Message* msg) override {
    ++count;
    last_thread = Thread::Current();
    delete msg->pdata;
  }
  std::atomic<int> count{0};
  std::atomic<Thread*> last_thread{NULL};
};

struct CountedData : public MessageData {
  explicit CountedData(std::atomic<int>* deleted) : deleted_(deleted) {}
  virtual ~CountedData() { ++*deleted_; }
  std::atomic<int>* deleted_;
};

// Send runs the handler on the target thread and returns after it ran; to
// the calling thread itself it runs at once.
TEST(Thread, SendRunsOnTargetAndReturnsAfter) {
  Thread t;
  ASSERT_TRUE(t.Start());
  CountingHandler h;
  t.Send(&h, 1);
  EXPECT_EQ(1, h.count.load());
  EXPECT_EQ(&t, h.last_thread.load());

  Thread* self = Thread::Current();
  ASSERT_TRUE(self != NULL);
  self->Send(&h, 2);
  EXPECT_EQ(2, h.count.load());
  EXPECT_EQ(self, h.last_thread.load());
}

// A send to a stopped thread returns at once without running the handler
// and without leaking the payload.
TEST(Thread, SendToStoppedThreadDropsIt) {
  Thread t;
  ASSERT_TRUE(t.Start());
  t.Stop();
  CountingHandler h;
  std::atomic<int> deleted(0);
  t.Send(&h, 1, new CountedData(&deleted));
  EXPECT_EQ(0, h.count.load());
  EXPECT_EQ(1, deleted.load());
}

// Blocks its thread until told to go on (at most 10 s).
class GateHandler : public MessageHandler {
 public:
  void OnMessage(Message*) override {
    std::unique_lock<std::mutex> hold(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(hold, std::chrono::seconds(10), [this] { return open_; });
  }
  // Waits (at most 10 s) until a message holds the thread here.
  bool WaitEntered() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10),
                             [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// A send that Clear cancels returns without its handler having run; so do
// the sends still waiting when the thread object is destroyed.
TEST(Thread, ClearCancelsWaitingSend) {
  // The gate outlives the thread: after Open() the thread still reads it on
  // its way out of OnMessage, until the thread object stops it.
  GateHandler gate;
  Thread t;
  ASSERT_TRUE(t.Start());
  t.Post(&gate);
  ASSERT_TRUE(gate.WaitEntered());

  CountingHandler h;
  std::atomic<int> deleted(0);
  std::atomic<bool> returned(false);
  std::thread sender([&] {
    t.Send(&h, 7, new CountedData(&deleted));
    returned = true;
  });
  // Wait until the send is queued, then cancel it (nothing announces a
  // queued message: look until it is there).
  MessageList removed;
  EXPECT_TRUE(rktest::PollUntil([&] {
    t.Clear(&h, 7, &removed);
    return !removed.empty() || returned;
  }));
  ASSERT_EQ(1u, removed.size());
  delete removed.front().pdata;
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(0, h.count.load());
  EXPECT_EQ(1, deleted.load());
  gate.Open();
}

// Two threads that Send to each other at the same moment both complete:
// each serves the other's send while it waits for its own.
class PingPong : public MessageHandler {
 public:
  virtual void OnMessage(Message* msg) override {
    if (msg->message_id == 1) {
      // Runs on thread a: send to b while b may be sending to a.
      peer->Send(this, 2);
    }
    ++handled;
    all_handled->CountDown();
  }
  Thread* peer = NULL;
  rktest::Latch* all_handled = NULL;
  std::atomic<int> handled{0};
};

TEST(Thread, MutualSendsDoNotDeadlock) {
  Thread a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  PingPong on_a, on_b;
  on_a.peer = &b;  // a's handler sends to b
  on_b.peer = &a;  // b's handler sends to a
  const int kRounds = 200;
  rktest::Latch all_handled(4 * kRounds);
  on_a.all_handled = &all_handled;
  on_b.all_handled = &all_handled;
  for (int i = 0; i < kRounds; ++i) {
    a.Post(&on_a, 1);
    b.Post(&on_b, 1);
  }
  // Both threads process every round, each serving the other's sends.
  EXPECT_TRUE(all_handled.Wait(20000));
  EXPECT_EQ(2 * kRounds, on_a.handled.load());
  EXPECT_EQ(2 * kRounds, on_b.handled.load());
  a.Stop();
  b.Stop();
}

// An OS thread the library did not start can Send; it waits in a
// temporary Thread of its own.
TEST(Thread, SendFromForeignOsThread) {
  Thread t;
  ASSERT_TRUE(t.Start());
  CountingHandler h;
  std::thread foreign([&] {
    EXPECT_TRUE(Thread::Current() == NULL);
    t.Send(&h);
    EXPECT_TRUE(Thread::Current() == NULL);
  });
  foreign.join();
  EXPECT_EQ(1, h.count.load());
}

// ProcessMessages(0) handles what is ready and returns true; after Quit the
// loop returns once no posted message is left.
TEST(Thread, ProcessMessagesAndQuit) {
  Thread t;
  CountingHandler h;
  t.Post(&h);
  t.Post(&h);
  // Each call handles what is ready until the clock moves on by 1 ms.
  for (int i = 0; i < 100 && h.count < 2; ++i) {
    EXPECT_TRUE(t.ProcessMessages(0));
  }
  EXPECT_EQ(2, h.count.load());
  t.Post(&h);
  t.Quit();
  EXPECT_FALSE(t.ProcessMessages(kForever));
  EXPECT_EQ(3, h.count.load());
}

// Counts the messages it receives and counts down the test's latch.
class LatchHandler : public MessageHandler {
 public:
  virtual void OnMessage(Message* msg) override {
    delete msg->pdata;
    int n = ++count;
    if (on_message) on_message(n);
    latch->CountDown();
  }
  std::atomic<int> count{0};
  rktest::Latch* latch = NULL;  // set before the messages are posted
  // Runs on the receiving thread with the message's number.
  std::function<void(int)> on_message;
};

// Gives the thread it runs on an idle listening socket on loopback, so that
// the thread waits in select() over that socket and the wake-up pipe.
class ListenHere : public MessageHandler {
 public:
  virtual void OnMessage(Message*) override {
    socket.reset(Thread::Current()->socketserver()->CreateAsyncSocket(
        SOCK_STREAM));
    listening = socket && socket->Bind(SocketAddress("127.0.0.1", 0)) == 0 &&
                socket->Listen(1) == 0;
  }
  std::unique_ptr<AsyncSocket> socket;  // delete only after the thread ended
  bool listening = false;
};

struct WaitKind {
  const char* name;
  bool with_socket;
};
const WaitKind kWaitKinds[] = {
    {"waiting without sockets", false},
    {"waiting in select() over a socket", true},
};

// Every post, delayed post and time-sensitive post reaches a thread that
// sleeps between them, whether it waits with sockets or without.
TEST(Thread, PostWakesAnIdleThread) {
  for (const WaitKind& kind : kWaitKinds) {
    SCOPED_TRACE(kind.name);
    Thread t;
    ASSERT_TRUE(t.Start());
    ListenHere listen;
    if (kind.with_socket) {
      t.Send(&listen);
      ASSERT_TRUE(listen.listening);
    }
    LatchHandler h;
    const int kRounds = 300;
    for (int i = 1; i <= kRounds; ++i) {
      rktest::Latch arrived;
      h.latch = &arrived;
      switch (i % 3) {
        case 0: t.Post(&h); break;
        case 1: t.PostDelayed(0, &h); break;
        case 2: t.Post(&h, 0, NULL, true); break;
      }
      ASSERT_TRUE(arrived.Wait()) << "message " << i;
    }
    t.Stop();
  }
}

// Posts from several threads at once, while the receiver now and then
// waits in a blocking Send of its own (a wait without socket events even
// with a socket), all arrive: no wake-up is lost between the kinds of wait.
TEST(Thread, ConcurrentPostsAreAllDelivered) {
  for (const WaitKind& kind : kWaitKinds) {
    SCOPED_TRACE(kind.name);
    Thread t, other;
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(other.Start());
    ListenHere listen;
    if (kind.with_socket) {
      t.Send(&listen);
      ASSERT_TRUE(listen.listening);
    }
    const int kPosters = 4;
    const int kEach = 5000;
    CountingHandler on_other;
    rktest::Latch all(kPosters * kEach);
    LatchHandler h;
    h.latch = &all;
    h.on_message = [&](int n) {
      if (n % 200 == 0) other.Send(&on_other);
    };
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          if ((i + p) % 7 == 0) {
            t.PostDelayed(0, &h);
          } else {
            t.Post(&h);
          }
        }
      });
    }
    for (size_t p = 0; p < posters.size(); ++p) posters[p].join();
    EXPECT_TRUE(all.Wait(60000))
        << h.count << " of " << kPosters * kEach << " arrived";
    t.Stop();
    other.Stop();
    EXPECT_EQ(kPosters * kEach / 200, on_other.count.load());
  }
}

// Name and priority are fixed once the thread runs.
TEST(Thread, NameAndPriorityOnlyBeforeStart) {
  Thread t;
  EXPECT_EQ(0u, t.name().find("Thread 0x"));
  EXPECT_LE(t.name().size(), std::string("Thread").size() + 15);
  EXPECT_TRUE(t.SetName("worker", NULL));
  EXPECT_TRUE(t.SetPriority(PRIORITY_NORMAL));
  ASSERT_TRUE(t.Start());
  EXPECT_FALSE(t.SetName("other", NULL));
  EXPECT_FALSE(t.SetPriority(PRIORITY_HIGH));
  EXPECT_EQ("worker", t.name());
  rktest::ExpectedAssert started("!started_");
  EXPECT_FALSE(t.Start());
  t.Stop();
}

}  // namespace
}  // namespace talk_base
