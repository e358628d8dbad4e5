// ctest-labels: threads
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/fifobuffer.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"

namespace talk_base {
namespace {

// Counts the events a stream raises on the thread that runs the listener.
class EventCounter : public sigslot::has_slots<> {
 public:
  explicit EventCounter(StreamInterface* stream) {
    stream->SignalEvent.connect(this, &EventCounter::OnEvent);
  }
  void OnEvent(StreamInterface*, int events, int) {
    if (events & SE_READ)
      ++reads;
    if (events & SE_WRITE)
      ++writes;
  }
  int reads = 0;
  int writes = 0;
};

class FifoBufferTest : public testing::Test {
 protected:
  // Delivers the events posted to this thread so far (the main thread has
  // its Thread object from the start).
  void Deliver() { talk_base::RunPending(); }
};

// Events are edge-triggered: one SE_READ when an empty buffer gains bytes,
// one SE_WRITE when a full one loses bytes; the write position wraps.
TEST_F(FifoBufferTest, RingAndEdgeEvents) {
  FifoBuffer fifo(4);
  EventCounter events(&fifo);
  size_t count = 0;
  EXPECT_EQ(SR_BLOCK, fifo.Read(nullptr, 1, &count, nullptr));
  EXPECT_EQ(SR_SUCCESS, fifo.Write("abcdef", 6, &count, nullptr));
  EXPECT_EQ(4u, count);
  EXPECT_EQ(0, events.reads);  // posted, not fired
  Deliver();
  EXPECT_EQ(1, events.reads);
  EXPECT_EQ(SR_BLOCK, fifo.Write("x", 1, &count, nullptr));
  size_t remaining = 99;
  EXPECT_TRUE(fifo.GetWriteRemaining(&remaining));
  EXPECT_EQ(0u, remaining);

  char c;
  EXPECT_EQ(SR_SUCCESS, fifo.Read(&c, 1, &count, nullptr));
  EXPECT_EQ('a', c);
  Deliver();
  EXPECT_EQ(1, events.writes);
  EXPECT_EQ(SR_SUCCESS, fifo.Write("e", 1, &count, nullptr));  // at index 0
  Deliver();
  EXPECT_EQ(1, events.reads);  // the buffer was not empty
  size_t len = 0;
  const char* data = static_cast<const char*>(fifo.GetReadData(&len));
  EXPECT_EQ(3u, len);
  EXPECT_EQ("bcd", std::string(data, len));
  fifo.ConsumeReadData(3);
  data = static_cast<const char*>(fifo.GetReadData(&len));
  EXPECT_EQ("e", std::string(data, len));
  size_t buffered = 0;
  fifo.GetBuffered(&buffered);
  EXPECT_EQ(1u, buffered);
}

TEST_F(FifoBufferTest, OffsetsAndInPlaceWrites) {
  FifoBuffer fifo(8);
  EventCounter events(&fifo);
  size_t count = 0;
  fifo.Write("abc", 3, &count, nullptr);
  // Writes ahead of the held bytes are not committed.
  EXPECT_EQ(SR_SUCCESS, fifo.WriteOffset("XY", 2, 2, &count));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(SR_BLOCK, fifo.WriteOffset("Z", 1, 5, &count));  // 3 + 5 = 8
  char buf[8];
  EXPECT_EQ(SR_SUCCESS, fifo.ReadOffset(buf, 8, 1, &count));
  EXPECT_EQ("bc", std::string(buf, count));
  EXPECT_EQ(SR_BLOCK, fifo.ReadOffset(buf, 1, 3, &count));
  fifo.ConsumeWriteBuffer(4);  // two unwritten bytes, then X and Y
  EXPECT_EQ(SR_SUCCESS, fifo.ReadOffset(buf, 8, 0, &count));
  EXPECT_EQ(7u, count);
  EXPECT_EQ("XY", std::string(buf + 5, 2));

  // In-place: an empty buffer offers its whole array from index 0.
  fifo.Read(buf, 8, &count, nullptr);
  Deliver();
  char* space = static_cast<char*>(fifo.GetWriteBuffer(&count));
  EXPECT_EQ(8u, count);
  memcpy(space, "inplace!", 8);
  fifo.ConsumeWriteBuffer(8);
  Deliver();
  EXPECT_EQ(2, events.reads);
  // A full buffer offers no space.
  fifo.GetWriteBuffer(&count);
  EXPECT_EQ(0u, count);
}

TEST_F(FifoBufferTest, CapacityChangesKeepOrder) {
  FifoBuffer fifo(4);
  size_t count = 0;
  char buf[8];
  fifo.Write("abcd", 4, &count, nullptr);
  fifo.Read(buf, 2, &count, nullptr);
  fifo.Write("ef", 2, &count, nullptr);  // wraps: c d e f
  EXPECT_FALSE(fifo.SetCapacity(3));
  EXPECT_TRUE(fifo.SetCapacity(6));
  size_t len = 0;
  const char* data = static_cast<const char*>(fifo.GetReadData(&len));
  EXPECT_EQ("cdef", std::string(data, len));
  EXPECT_EQ(SR_SUCCESS, fifo.Write("gh", 2, &count, nullptr));
  EXPECT_EQ(SR_SUCCESS, fifo.Read(buf, 8, &count, nullptr));
  EXPECT_EQ("cdefgh", std::string(buf, count));
}

TEST_F(FifoBufferTest, ClosedBufferDrains) {
  FifoBuffer fifo(8);
  size_t count = 0;
  fifo.Write("xy", 2, &count, nullptr);
  fifo.Close();
  EXPECT_EQ(SS_CLOSED, fifo.GetState());
  EXPECT_EQ(SR_EOS, fifo.Write("z", 1, &count, nullptr));
  EXPECT_EQ(nullptr, fifo.GetWriteBuffer(&count));
  char buf[4];
  EXPECT_EQ(SR_SUCCESS, fifo.Read(buf, 4, &count, nullptr));
  EXPECT_EQ("xy", std::string(buf, count));
  EXPECT_EQ(SR_EOS, fifo.Read(buf, 4, &count, nullptr));
}

// A producer and a consumer on two threads move 256 KB through a small
// buffer, each waiting for the event that the other's progress raises; the
// events arrive on the owner thread, edge by edge, and no wake-up is lost.
TEST(FifoBufferThreads, EventsCrossThreads) {
  const size_t kTotal = 256 * 1024;
  const auto kWait = std::chrono::seconds(10);

  Thread owner;
  ASSERT_TRUE(owner.Start());
  FifoBuffer* fifo = new FifoBuffer(64, &owner);

  struct Relay : public sigslot::has_slots<> {
    Thread* owner;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t read_events = 0, write_events = 0;
    std::atomic<int> wrong_thread{0};
    void OnEvent(StreamInterface*, int events, int) {
      if (Thread::Current() != owner)
        ++wrong_thread;
      std::lock_guard<std::mutex> lock(mu);
      if (events & SE_READ)
        ++read_events;
      if (events & SE_WRITE)
        ++write_events;
      cv.notify_all();
    }
  } relay;
  relay.owner = &owner;
  fifo->SignalEvent.connect(&relay, &Relay::OnEvent);

  std::atomic<bool> timed_out{false};
  // Waits until counter moves past seen; false after kWait.
  auto wait_past = [&](uint64_t* counter, uint64_t seen) {
    std::unique_lock<std::mutex> lock(relay.mu);
    return relay.cv.wait_for(lock, kWait, [&] { return *counter > seen; });
  };

  std::thread producer([&] {
    size_t sent = 0;
    char chunk[100];
    while (sent < kTotal && !timed_out) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(relay.mu);
        seen = relay.write_events;
      }
      size_t n = std::min(sizeof(chunk), kTotal - sent);
      for (size_t i = 0; i < n; ++i)
        chunk[i] = static_cast<char>((sent + i) * 7 % 251);
      size_t written = 0;
      StreamResult result = fifo->Write(chunk, n, &written, nullptr);
      if (result == SR_SUCCESS) {
        sent += written;
      } else if (result != SR_BLOCK || !wait_past(&relay.write_events, seen)) {
        timed_out = true;
      }
    }
  });

  std::vector<char> received;
  received.reserve(kTotal);
  std::thread consumer([&] {
    char buf[37];
    while (received.size() < kTotal && !timed_out) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(relay.mu);
        seen = relay.read_events;
      }
      size_t read = 0;
      StreamResult result = fifo->Read(buf, sizeof(buf), &read, nullptr);
      if (result == SR_SUCCESS) {
        received.insert(received.end(), buf, buf + read);
      } else if (result != SR_BLOCK || !wait_past(&relay.read_events, seen)) {
        timed_out = true;
      }
    }
  });
  producer.join();
  consumer.join();
  owner.Stop();
  delete fifo;

  EXPECT_FALSE(timed_out);
  EXPECT_EQ(0, relay.wrong_thread.load());
  ASSERT_EQ(kTotal, received.size());
  for (size_t i = 0; i < kTotal; ++i) {
    if (received[i] != static_cast<char>(i * 7 % 251)) {
      ADD_FAILURE() << "byte " << i << " differs";
      break;
    }
  }
  EXPECT_GT(relay.read_events, 0u);
  EXPECT_GT(relay.write_events, 0u);
}

// A stream destroyed with events still queued never hears of them.
TEST_F(FifoBufferTest, DestroyedStreamGetsNoEvents) {
  FifoBuffer* fifo = new FifoBuffer(4);
  EventCounter* events = new EventCounter(fifo);
  size_t count = 0;
  fifo->Write("ab", 2, &count, nullptr);
  delete fifo;
  Deliver();
  EXPECT_EQ(0, events->reads);
  delete events;
}

TEST_F(FifoBufferTest, PostEventToCurrentThread) {
  MemoryStream stream;
  EventCounter events(&stream);
  stream.PostEvent(SE_READ | SE_WRITE, 0);
  EXPECT_EQ(0, events.reads);
  Deliver();
  EXPECT_EQ(1, events.reads);
  EXPECT_EQ(1, events.writes);
}

}  // namespace
}  // namespace talk_base
