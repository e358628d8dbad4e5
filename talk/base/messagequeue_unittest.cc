// ctest-labels: threads
#include "talk/base/messagequeue.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/logcapture_testutil.h"
#include "talk/base/logging.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "testsupport/latch.h"

namespace talk_base {
namespace {

class TestClock : public ScopedFakeClock {
 public:
  explicit TestClock(uint32 start) : ScopedFakeClock(start) {}
  void Advance(uint32 ms) { AdvanceTime(ms); }
};

// A payload that counts its own destruction.
struct CountedData : public MessageData {
  explicit CountedData(std::atomic<int>* deleted) : deleted_(deleted) {}
  virtual ~CountedData() { ++*deleted_; }
  std::atomic<int>* deleted_;
};

// Records the ids it receives, deleting the payloads as a receiver must.
class RecordingHandler : public MessageHandler {
 public:
  virtual void OnMessage(Message* msg) override {
    ids.push_back(msg->message_id);
    delete msg->pdata;
  }
  std::vector<uint32> ids;
};

// A socket server that never blocks and records every wait asked of it.
class RecordingSocketServer : public SocketServer {
 public:
  virtual Socket* CreateSocket(int) override { return NULL; }
  virtual AsyncSocket* CreateAsyncSocket(int) override { return NULL; }
  virtual bool Wait(int cms, bool) override {
    waits.push_back(cms);
    // Let the time pass that was waited for, as a real wait would.
    if (clock && cms > 0) clock->Advance(cms);
    if (during_wait) during_wait();
    return true;
  }
  virtual void WakeUp() override { ++wakeups; }
  std::vector<int> waits;
  int wakeups = 0;
  TestClock* clock = NULL;
  // Runs inside every wait, as another thread's post would.
  std::function<void()> during_wait;
};

// Takes every ready message without waiting.
std::vector<uint32> Drain(MessageQueue* q) {
  std::vector<uint32> ids;
  Message msg;
  while (q->Get(&msg, 0)) {
    ids.push_back(msg.message_id);
    delete msg.pdata;
  }
  return ids;
}

// A real server whose WakeUp, once it has woken the waiter, stays inside
// until the test opens the gate: the window in which a poster still
// touches the queue after its message can be taken.
class GatedWakeServer : public SocketServer {
 public:
  virtual Socket* CreateSocket(int type) override {
    return inner_.CreateSocket(type);
  }
  virtual AsyncSocket* CreateAsyncSocket(int type) override {
    return inner_.CreateAsyncSocket(type);
  }
  virtual bool Wait(int cms, bool process_io) override {
    waiting_.CountDown();
    return inner_.Wait(cms, process_io);
  }
  virtual void WakeUp() override {
    inner_.WakeUp();
    entered_.CountDown();
    gate_.Wait(10000);
  }
  rktest::Latch waiting_;
  rktest::Latch entered_;
  rktest::Latch gate_;

 private:
  PhysicalSocketServer inner_;
};

// A queue whose message was taken may be destroyed at once by whoever
// learned of it, while the poster is still waking the server: the
// destruction waits until that wake-up is over.
TEST(MessageQueue, DestructionWaitsForAPostStillWaking) {
  GatedWakeServer ss;  // outlives the queue
  MessageQueue* q = new MessageQueue(&ss);
  RecordingHandler h;
  Message msg;
  bool got = false;
  // Only a waiting consumer is woken: the post comes once it waits.
  std::thread getter([&] { got = q->Get(&msg, 10000); });
  ASSERT_TRUE(ss.waiting_.Wait(10000));
  std::thread poster([&] { q->Post(&h, 5); });
  ASSERT_TRUE(ss.entered_.Wait(10000));
  getter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(5u, msg.message_id);

  rktest::Latch destroyed;
  std::thread destroyer([&] {
    delete q;
    destroyed.CountDown();
  });
  // Still inside the poster's wake-up: the queue must not be gone yet.
  EXPECT_FALSE(destroyed.Wait(100));
  ss.gate_.CountDown();
  EXPECT_TRUE(destroyed.Wait(10000));
  poster.join();
  destroyer.join();
}

// A post wakes the socket server only while the consumer waits in it (or
// has decided to): posts to a busy consumer cost no wake-up, and neither
// do the ones it finds when it next looks.
TEST(MessageQueue, PostsWakeOnlyAWaitingConsumer) {
  TestClock clock(1000);  // stands still: the delayed message stays ahead
  RecordingSocketServer ss;
  MessageQueue q(&ss);
  RecordingHandler h;
  q.Post(&h, 1);
  q.PostDelayed(5, &h, 2);
  EXPECT_EQ(0, ss.wakeups);
  EXPECT_EQ(std::vector<uint32>{1}, Drain(&q));
  EXPECT_EQ(0, ss.wakeups);

  Message msg;
  bool posted = false;
  ss.during_wait = [&] {
    if (!posted) q.Post(&h, 3);
    posted = true;
  };
  ASSERT_TRUE(q.Get(&msg, kForever));
  EXPECT_EQ(3u, msg.message_id);
  EXPECT_EQ(1, ss.wakeups);
  ss.during_wait = nullptr;
  q.Post(&h, 4);
  EXPECT_EQ(1, ss.wakeups);
  q.Clear(&h);
}

// Delayed messages come out by trigger time; equal triggers in posting
// order; a delay of 0 goes behind what is already posted.
TEST(MessageQueue, DelayedOrderAndTies) {
  TestClock clock(1000);
  RecordingSocketServer ss;
  MessageQueue q(&ss);
  RecordingHandler h;
  q.PostDelayed(20, &h, 1);
  q.PostDelayed(10, &h, 2);
  q.PostDelayed(20, &h, 3);
  q.PostDelayed(10, &h, 4);
  q.Post(&h, 5);
  q.PostDelayed(0, &h, 6);
  EXPECT_EQ((std::vector<uint32>{5, 6}), Drain(&q));
  clock.Advance(10);
  EXPECT_EQ((std::vector<uint32>{2, 4}), Drain(&q));
  clock.Advance(10);
  EXPECT_EQ((std::vector<uint32>{1, 3}), Drain(&q));
}

// Messages that fell due while the thread was busy all move, in trigger
// order, behind the messages posted before them.
TEST(MessageQueue, DueMessagesQueueBehindPosted) {
  TestClock clock(5000);
  RecordingSocketServer ss;
  MessageQueue q(&ss);
  RecordingHandler h;
  q.PostDelayed(30, &h, 1);
  q.PostDelayed(10, &h, 2);
  q.Post(&h, 3);
  clock.Advance(100);
  q.Post(&h, 4);
  EXPECT_EQ((std::vector<uint32>{3, 4, 2, 1}), Drain(&q));
}

// The order of delayed messages holds across the 32-bit wrap of Time().
TEST(MessageQueue, DelayedOrderSurvivesClockWrap) {
  TestClock clock(0xFFFFFFF0u);
  RecordingSocketServer ss;
  MessageQueue q(&ss);
  RecordingHandler h;
  q.PostDelayed(100, &h, 1);  // due after the wrap (0x54)
  q.PostDelayed(10, &h, 2);   // due before it (0xFFFFFFFA)
  EXPECT_EQ(10, q.GetDelay());
  EXPECT_TRUE(Drain(&q).empty());
  clock.Advance(10);
  EXPECT_EQ((std::vector<uint32>{2}), Drain(&q));
  EXPECT_EQ(90, q.GetDelay());
  clock.Advance(89);
  EXPECT_TRUE(Drain(&q).empty());
  clock.Advance(1);
  EXPECT_EQ((std::vector<uint32>{1}), Drain(&q));
  // PostAt with a wrapped trigger value.
  q.PostAt(0x100, &h, 7);
  q.PostAt(0x80, &h, 8);
  clock.Advance(0x100);
  EXPECT_EQ((std::vector<uint32>{8, 7}), Drain(&q));
}

// An idle queue with one delayed message makes exactly one wait, of the
// time to that message; with nothing queued it waits without limit.
TEST(MessageQueue, IdleWaitIsExactlyTheDelay) {
  TestClock clock(42);
  RecordingSocketServer ss;
  ss.clock = &clock;
  MessageQueue q(&ss);
  RecordingHandler h;
  EXPECT_EQ(kForever, q.GetDelay());
  q.PostDelayed(250, &h, 9);
  Message msg;
  ASSERT_TRUE(q.Get(&msg, kForever));
  EXPECT_EQ(9u, msg.message_id);
  EXPECT_EQ((std::vector<int>{250}), ss.waits);

  // Get with wait 0 and nothing ready polls once with a zero wait.
  ss.waits.clear();
  EXPECT_FALSE(q.Get(&msg, 0));
  EXPECT_EQ((std::vector<int>{0}), ss.waits);
}

// Clear with a result list hands back peeked, then posted, then delayed
// messages with their payloads untouched; without a list it deletes them.
TEST(MessageQueue, ClearWithAndWithoutResultList) {
  TestClock clock(0);
  RecordingSocketServer ss;
  MessageQueue q(&ss);
  RecordingHandler a, b;
  std::atomic<int> deleted(0);
  q.Post(&a, 1, new CountedData(&deleted));
  q.Post(&a, 2, new CountedData(&deleted));
  q.Post(&b, 3, new CountedData(&deleted));
  q.PostDelayed(50, &a, 4, new CountedData(&deleted));
  q.PostDelayed(60, &b, 5, new CountedData(&deleted));
  Message peeked;
  ASSERT_TRUE(q.Peek(&peeked));
  EXPECT_EQ(1u, peeked.message_id);

  MessageList removed;
  q.Clear(&a, MQID_ANY, &removed);
  std::vector<uint32> ids;
  for (MessageList::iterator it = removed.begin(); it != removed.end(); ++it) {
    ids.push_back(it->message_id);
    delete it->pdata;
  }
  EXPECT_EQ((std::vector<uint32>{1, 2, 4}), ids);
  EXPECT_EQ(3, deleted.load());

  q.Clear(NULL, 5);
  EXPECT_EQ(4, deleted.load());
  q.Clear(NULL);
  EXPECT_EQ(5, deleted.load());
  clock.Advance(100);
  EXPECT_TRUE(Drain(&q).empty());
}

// A time-sensitive message taken more than 150 ms after its post gives one
// warning with the whole delay; one taken in time, or one posted without the
// flag, gives none.
TEST(MessageQueue, LateTimeSensitiveMessageIsLogged) {
  TestClock clock(1000);
  RecordingSocketServer ss;
  MessageQueue q(&ss);
  RecordingHandler h;
  LogCapture capture(LS_WARNING);
  q.Post(&h, 1, NULL, true);
  clock.Advance(150);
  Drain(&q);
  q.Post(&h, 2, NULL, false);
  q.Post(&h, 3, NULL, true);
  clock.Advance(151);
  Drain(&q);
  const std::string log = capture.text();
  EXPECT_EQ(std::string::npos, log.find("id: 1 "));
  EXPECT_EQ(std::string::npos, log.find("id: 2 "));
  EXPECT_NE(std::string::npos,
            log.find("virtual bool talk_base::MessageQueue::Get("
                     "talk_base::Message *, int, bool): id: 3  delay: 151ms"))
      << log;
  EXPECT_EQ(1u, std::count(log.begin(), log.end(), '\n'));
}

// Posts of every kind to a stopped queue are dropped without leaking their
// payloads.
TEST(MessageQueue, PostToStoppedQueueDeletesPayload) {
  RecordingSocketServer ss;
  MessageQueue q(&ss);
  RecordingHandler h;
  std::atomic<int> deleted(0);
  q.Quit();
  q.Post(&h, 1, new CountedData(&deleted));
  q.PostDelayed(10, &h, 2, new CountedData(&deleted));
  q.PostAt(Time() + 10, &h, 3, new CountedData(&deleted));
  EXPECT_EQ(3, deleted.load());
  Message msg;
  EXPECT_FALSE(q.Get(&msg, 0));
  q.Restart();
  q.Post(&h, 4);
  EXPECT_TRUE(q.Get(&msg, 0));
}

class Doomed {
 public:
  explicit Doomed(std::thread::id* deleted_on) : deleted_on_(deleted_on) {}
  ~Doomed() { *deleted_on_ = std::this_thread::get_id(); }

 private:
  std::thread::id* deleted_on_;
};

// A disposed object is deleted on the queue's thread when it reaches the
// message, which Get never hands out; Dispose(NULL) posts nothing. Even a
// stopping queue takes it, so the object never leaks.
TEST(MessageQueue, DisposeDeletesOnOwnThread) {
  Thread t;
  t.Start();
  std::thread::id deleted_on;
  std::thread::id worker_id;
  struct IdHandler : public MessageHandler {
    std::thread::id* id;
    virtual void OnMessage(Message*) override { *id = std::this_thread::get_id(); }
  } id_handler;
  id_handler.id = &worker_id;
  t.Send(&id_handler);
  t.Dispose(new Doomed(&deleted_on));
  t.Dispose<Doomed>(NULL);
  t.Send(&id_handler);  // the dispose message is before this send's return
  t.Stop();
  EXPECT_EQ(worker_id, deleted_on);

  RecordingSocketServer ss;
  std::thread::id stopped_deleted_on;
  {
    MessageQueue q(&ss);
    q.Quit();
    q.Dispose(new Doomed(&stopped_deleted_on));
    Message msg;
    EXPECT_FALSE(q.Get(&msg, 0));  // reached and deleted, never returned
    EXPECT_EQ(std::this_thread::get_id(), stopped_deleted_on);
  }
}

// Destroying a handler removes its messages from every queue, also the
// delayed, peeked and already due ones; other handlers keep theirs.
TEST(MessageQueue, HandlerDestructionPurgesEveryQueue) {
  TestClock clock(0);
  RecordingSocketServer ss1, ss2;
  MessageQueue q1(&ss1), q2(&ss2);
  RecordingHandler keep;
  std::atomic<int> deleted(0);
  {
    RecordingHandler doomed;
    q1.Post(&doomed, 1, new CountedData(&deleted));
    q1.PostDelayed(5, &doomed, 2, new CountedData(&deleted));
    q2.PostDelayed(50, &doomed, 3, new CountedData(&deleted));
    q2.Post(&keep, 4);
    q1.Post(&keep, 5);
    Message peeked;
    ASSERT_TRUE(q1.Peek(&peeked));
    clock.Advance(10);  // message 2 is due now
  }
  EXPECT_EQ(3, deleted.load());
  clock.Advance(100);
  EXPECT_EQ((std::vector<uint32>{5}), Drain(&q1));
  EXPECT_EQ((std::vector<uint32>{4}), Drain(&q2));
}

// The queue registry survives its last queue: later queues and handler
// purges work as before.
TEST(MessageQueue, RegistryOutlivesLastQueue) {
  RecordingHandler h;
  {
    RecordingSocketServer ss;
    MessageQueue q(&ss);
    q.Post(&h, 1);
  }
  RecordingSocketServer ss;
  MessageQueue q(&ss);
  std::atomic<int> deleted(0);
  {
    RecordingHandler doomed;
    q.Post(&doomed, 1, new CountedData(&deleted));
  }
  EXPECT_EQ(1, deleted.load());
}

// Handlers dying on several threads while others post to them and queues
// come and go: no message reaches a dead handler, no lock-order deadlock
// between registration and purging. Meant for ThreadSanitizer.
TEST(MessageQueue, HandlerDestructionStress) {
  const int kThreads = 4;
  const int kRounds = 200;
  std::vector<Thread*> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(new Thread());
    threads.back()->Start();
  }
  std::atomic<int> deleted(0);
  std::atomic<int> created(0);
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        RecordingHandler* h = new RecordingHandler();
        // Fresh queues register while purges run.
        RecordingSocketServer ss;
        MessageQueue local(&ss);
        local.Post(h, 0, new CountedData(&deleted));
        ++created;
        for (int t = 0; t < kThreads; ++t) {
          threads[(w + t) % kThreads]->PostDelayed(1000, h, 1,
                                                   new CountedData(&deleted));
          ++created;
        }
        delete h;
      }
    });
  }
  for (size_t i = 0; i < workers.size(); ++i) workers[i].join();
  EXPECT_EQ(created.load(), deleted.load());
  for (size_t i = 0; i < threads.size(); ++i) delete threads[i];
}

}  // namespace
}  // namespace talk_base
