// Stream pools over real loopback connections.
#include "talk/base/socketpool.h"

#include <gtest/gtest.h>

#include <memory>

#include "talk/base/netpeer_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/socketstream.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"

namespace talk_base {
namespace {

class SocketPoolTest : public testing::Test {
 protected:
  bool Open(StreamInterface* stream) {
    return WaitFor(ss_, [&] { return stream->GetState() == SS_OPEN; });
  }
  // The thread's own server: returned streams are deleted by its queue.
  PhysicalSocketServer* ss_ = static_cast<PhysicalSocketServer*>(
      Thread::Current()->socketserver());
};

TEST_F(SocketPoolTest, ReuseSocketPoolKeepsOneConnection) {
  LoopbackServer a(ss_, false), b(ss_, false);
  ReuseSocketPool pool(ss_);
  int err = -1;
  StreamInterface* first = pool.RequestConnectedStream(a.address(), &err);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(0, err);
  ASSERT_TRUE(Open(first));
  pool.ReturnConnectedStream(first);

  // Same address, still open: the same connection.
  StreamInterface* again = pool.RequestConnectedStream(a.address(), &err);
  EXPECT_EQ(first, again);
  EXPECT_EQ(SS_OPEN, again->GetState());
  pool.ReturnConnectedStream(again);
  ASSERT_TRUE(WaitFor(ss_, [&] { return a.count() == 1; }));

  // Another address: the same stream, reconnected.
  StreamInterface* other = pool.RequestConnectedStream(b.address(), &err);
  EXPECT_EQ(first, other);
  ASSERT_TRUE(Open(other));
  ASSERT_TRUE(WaitFor(ss_, [&] { return b.count() == 1; }));
  pool.ReturnConnectedStream(other);

  // Bytes arriving on the idle stream close it; the next request reconnects.
  ASSERT_EQ(3, b.socket(0)->Send("odd", 3));
  ASSERT_TRUE(WaitFor(ss_, [&] { return other->GetState() == SS_CLOSED; }));
  StreamInterface* fresh = pool.RequestConnectedStream(b.address(), &err);
  ASSERT_TRUE(Open(fresh));
  EXPECT_TRUE(WaitFor(ss_, [&] { return b.count() == 2; }));
  pool.ReturnConnectedStream(fresh);

  // A peer that closes the idle connection.
  b.socket(1)->Close();
  EXPECT_TRUE(WaitFor(ss_, [&] { return fresh->GetState() == SS_CLOSED; }));
  EXPECT_EQ(2u, b.count());
}

TEST_F(SocketPoolTest, NewSocketPoolConnectsEveryTime) {
  LoopbackServer server(ss_, false);
  Thread& thread = *Thread::Current();
  NewSocketPool pool(ss_);
  int err = -1;
  StreamInterface* one = pool.RequestConnectedStream(server.address(), &err);
  ASSERT_NE(nullptr, one);
  EXPECT_EQ(0, err);
  EXPECT_EQ(SS_OPENING, one->GetState());
  StreamInterface* two = pool.RequestConnectedStream(server.address(), &err);
  EXPECT_NE(one, two);
  EXPECT_TRUE(WaitFor(ss_, [&] { return server.count() == 2; }));
  pool.ReturnConnectedStream(one);
  pool.ReturnConnectedStream(two);
  // Deleted on a later turn of the loop.
  thread.ProcessMessages(10);
}

TEST_F(SocketPoolTest, StreamCacheKeepsOpenStreams) {
  LoopbackServer server(ss_, false);
  Thread& thread = *Thread::Current();
  NewSocketPool underlying(ss_);
  StreamCache cache(&underlying);
  int err = -1;
  StreamInterface* one = cache.RequestConnectedStream(server.address(), &err);
  ASSERT_TRUE(Open(one));
  cache.ReturnConnectedStream(one);
  // Handed out again without a new connection.
  EXPECT_EQ(one, cache.RequestConnectedStream(server.address(), &err));
  EXPECT_EQ(1u, server.count());
  cache.ReturnConnectedStream(one);

  // The peer closes the cached stream: it goes back to the underlying pool.
  ASSERT_TRUE(WaitFor(ss_, [&] { return server.count() == 1; }));
  server.socket(0)->Close();
  ASSERT_TRUE(WaitFor(ss_, [&] { return one->GetState() == SS_CLOSED; }));
  thread.ProcessMessages(10);
  StreamInterface* two = cache.RequestConnectedStream(server.address(), &err);
  ASSERT_NE(nullptr, two);
  EXPECT_TRUE(WaitFor(ss_, [&] { return server.count() == 2; }));

  // A stream returned closed is never cached.
  two->Close();
  cache.ReturnConnectedStream(two);
  thread.ProcessMessages(10);
  StreamInterface* three =
      cache.RequestConnectedStream(server.address(), &err);
  ASSERT_NE(nullptr, three);
  EXPECT_TRUE(WaitFor(ss_, [&] { return server.count() == 3; }));
  cache.ReturnConnectedStream(three);
}

TEST_F(SocketPoolTest, LoggingPoolAdapterRecyclesAdapters) {
  LoopbackServer server(ss_, false);
  ReuseSocketPool underlying(ss_);
  LoggingPoolAdapter pool(&underlying, LS_VERBOSE, "pool", false);
  int err = -1;
  StreamInterface* one = pool.RequestConnectedStream(server.address(), &err);
  ASSERT_NE(nullptr, one);
  ASSERT_TRUE(Open(one));
  size_t written = 0;
  EXPECT_EQ(SR_SUCCESS, one->Write("hi", 2, &written, nullptr));
  ASSERT_TRUE(WaitFor(ss_, [&] {
    return server.count() == 1 && server.recorder(0)->received == "hi";
  }));
  pool.ReturnConnectedStream(one);
  StreamInterface* two = pool.RequestConnectedStream(server.address(), &err);
  EXPECT_EQ(one, two);
  pool.ReturnConnectedStream(two);
}

TEST_F(SocketPoolTest, ConnectFailureIsReported) {
  ReuseSocketPool pool(ss_);
  int err = 0;
  // Port 0 cannot be connected to.
  StreamInterface* stream =
      pool.RequestConnectedStream(SocketAddress("127.0.0.1", 0), &err);
  if (stream) {
    // Some kernels refuse only later: the close arrives as an event.
    EXPECT_TRUE(WaitFor(ss_, [&] { return stream->GetState() == SS_CLOSED; }));
    pool.ReturnConnectedStream(stream);
  } else {
    EXPECT_NE(0, err);
  }
}

}  // namespace
}  // namespace talk_base
