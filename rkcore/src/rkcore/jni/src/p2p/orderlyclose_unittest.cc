// ctest-labels: remote threads
#include "rkcore/src/rkcore/jni/src/p2p/orderlyclose.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/mypktsocket.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "testsupport/loopbacklistener.h"

namespace sessionpipe {
namespace testing {
namespace {

// Connects a local program (a raw descriptor, *program) to a socket of
// `ss` (*socket) and fills the kernel buffers between them (*sent holds
// what went in): what the program is owed next has to wait in this
// process until it reads. Fixed, small buffers, so that once full they
// stay full (a grown one would take the owed bytes at once).
void ConnectFull(talk_base::SocketServer* ss, int* program,
                 std::unique_ptr<MyPktSocket>* socket, std::string* sent) {
  std::unique_ptr<talk_base::AsyncSocket> listener(
      ss->CreateAsyncSocket(SOCK_STREAM));
  ASSERT_EQ(0, listener->Bind(talk_base::SocketAddress("127.0.0.1", 0)));
  ASSERT_EQ(0, listener->Listen(1));
  *program = rktest::ConnectLoopback(listener->GetLocalAddress().port());
  ASSERT_GE(*program, 0);
  // The connect returned, so the connection waits in the accept queue.
  talk_base::AsyncSocket* ours = listener->Accept(nullptr);
  ASSERT_NE(nullptr, ours);
  socket->reset(new MyPktSocket(ours, true));
  int small = 16384;
  ASSERT_EQ(0,
            setsockopt(*program, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
  ASSERT_EQ(0, (*socket)->SetOption(talk_base::Socket::OPT_SNDBUF, small));
  std::string chunk = PatternBytes(65536, 1);
  for (int i = 0; i < 4096; ++i) {
    int n = (*socket)->Send(chunk.data(), chunk.size());
    if (n < 0) break;
    sent->append(chunk, 0, static_cast<size_t>(n));
  }
  ASSERT_EQ(EWOULDBLOCK, (*socket)->GetError());
}

// What the program reads until its connection ends, with the end: 0 for a
// plain end of stream, else the error; `wait` runs while nothing is there.
int ReadToEnd(int program, std::string* got,
              const std::function<void()>& wait) {
  char buffer[65536];
  for (int i = 0; i < 20000; ++i) {
    ssize_t n = recv(program, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      got->append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return errno;
    } else {
      wait();
    }
  }
  return -1;
}

class OrderlyCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectFull(talk_base::Thread::Current()->socketserver(), &program_,
                &socket_, &sent_);
  }
  void TearDown() override {
    if (program_ >= 0) close(program_);
  }

  void Pump(int ms = 10) { PumpOnce(1); clock_.AdvanceTime(ms); PumpOnce(); }
  int ReadToEnd(std::string* got) {
    return sessionpipe::testing::ReadToEnd(program_, got, [this] { Pump(); });
  }

  talk_base::ScopedFakeClock clock_;
  int program_ = -1;
  std::unique_ptr<MyPktSocket> socket_;
  std::string sent_;
};

// The owed bytes follow as the program takes them, then a plain end.
TEST_F(OrderlyCloseTest, ProgramThatReadsGetsEveryByteThenAPlainEnd) {
  std::string tail = PatternBytes(100000, 2);
  OrderlyClose::End(talk_base::Thread::Current(), std::move(socket_), true,
                    tail);
  for (int i = 0; i < 50; ++i) Pump();
  std::string got;
  EXPECT_EQ(0, ReadToEnd(&got));
  EXPECT_EQ(sent_.size() + tail.size(), got.size());
  EXPECT_TRUE(sent_ + tail == got);
}

// A program that takes nothing cannot hold the connection: once the wait
// is over it is reset (its answer is not whole at its end).
TEST_F(OrderlyCloseTest, ProgramThatTakesNothingIsResetAfterTheWait) {
  OrderlyClose::End(talk_base::Thread::Current(), std::move(socket_), true,
                    "the tail");
  for (int waited = 0; waited <= OrderlyClose::kMaxWaitMs; waited += 1000)
    Pump(1000);
  std::string got;
  EXPECT_EQ(ECONNRESET, ReadToEnd(&got));
  EXPECT_EQ(std::string::npos, got.find("the tail"));
}

// A program that leaves while bytes wait for it ends the wait.
TEST_F(OrderlyCloseTest, ProgramThatLeavesEndsTheWait) {
  OrderlyClose::End(talk_base::Thread::Current(), std::move(socket_), true,
                    "the tail");
  Pump();
  talk_base::LogCapture log;
  close(program_);
  program_ = -1;
  for (int i = 0; i < 500 && log.text().empty(); ++i) Pump();
  EXPECT_NE(std::string::npos,
            log.text().find("Local program left before its last bytes"));
}

// The thread that runs the wait goes first: the connection is reset (the
// program did not get all of its bytes) and the wait goes with the thread.
TEST(OrderlyClose, WaitGoesWithItsThread) {
  struct Run : talk_base::MessageHandler {
    std::function<void()> job;
    void OnMessage(talk_base::Message*) override { job(); }
  } setup;
  std::unique_ptr<talk_base::Thread> thread(new talk_base::Thread());
  ASSERT_TRUE(thread->Start());
  int program = -1;
  std::string sent;
  setup.job = [&] {
    std::unique_ptr<MyPktSocket> socket;
    ConnectFull(thread->socketserver(), &program, &socket, &sent);
    if (socket)
      OrderlyClose::End(thread.get(), std::move(socket), true, "the tail");
  };
  thread->Send(&setup);
  ASSERT_GE(program, 0);
  thread.reset();
  std::string got;
  EXPECT_EQ(ECONNRESET, ReadToEnd(program, &got, [] { usleep(1000); }));
  close(program);
}

// At a teardown the owed bytes are those held for the socket, then those
// still in the tunnel; a count beyond what a tunnel can hold is not read
// for (a peer's count bounds nothing).
TEST(CollectOwedBytes, TakesTheHeldThenTheTunnelsBytes) {
  struct Row {
    const char* name;
    uint64_t owed;
    bool with_stream;
    bool whole;
    const char* pending;
  } rows[] = {
      {"nothing owed", 0, true, true, "held"},
      {"all held", 4, true, true, "held"},
      {"some in the tunnel", 11, true, true, "held and in"},
      {"all in the tunnel", 22, true, true, "held and in the tunnel"},
      {"more than came", 23, true, false, "held and in the tunnel"},
      {"no tunnel", 5, false, false, "held"},
      {"more than a tunnel holds", OrderlyClose::kMaxOwedBytes + 5, true,
       false, "held"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TunnelSocketBridge bridge(1);
    TestTunnelStream stream;
    stream.SetOpen();
    stream.Feed("held");
    ASSERT_EQ(talk_base::SR_SUCCESS, bridge.ReadStream(&stream));
    stream.Feed(" and in the tunnel");
    std::string pending;
    EXPECT_EQ(row.whole, CollectOwedBytes(bridge, row.with_stream ? &stream
                                                                  : nullptr,
                                          row.owed, &pending));
    EXPECT_EQ(row.pending, pending);
  }
}

}  // namespace
}  // namespace testing
}  // namespace sessionpipe
