#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "testsupport/loopbacklistener.h"

namespace {

// The socket states by name (copies: the class constants have no definition
// to bind a reference to).
constexpr int kClosed = buzz::AsyncSocket::STATE_CLOSED;
constexpr int kOpen = buzz::AsyncSocket::STATE_OPEN;

using rktest::LoopbackListener;

class Events : public sigslot::has_slots<> {
 public:
  void OnConnected() { ++connected; }
  void OnClosed() { ++closed; }
  void OnRead() { ++reads; }
  void OnCloseEvent(int error) {
    ++close_events;
    close_error = error;
  }
  int connected = 0, closed = 0, reads = 0, close_events = 0, close_error = -1;
};

class XmppSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_.reset(new XmppSocket(&settings_, buzz::TLS_OPTION_WHEN_OFFERED));
    socket_->SignalConnected.connect(&events_, &Events::OnConnected);
    socket_->SignalClosed.connect(&events_, &Events::OnClosed);
    socket_->SignalRead.connect(&events_, &Events::OnRead);
    socket_->SignalCloseEvent.connect(&events_, &Events::OnCloseEvent);
  }

  buzz::XmppClientSettings settings_;
  Events events_;
  std::unique_ptr<XmppSocket> socket_;
};

TEST_F(XmppSocketTest, ConnectsReadsWritesAndReportsAPeerClose) {
  LoopbackListener listener;
  EXPECT_FALSE(socket_->StartTls("rokva.test"));
  EXPECT_FALSE(socket_->Close());  // never connected: nothing raised
  ASSERT_TRUE(socket_->Connect(
      talk_base::SocketAddress("127.0.0.1", listener.port())));
  EXPECT_EQ(kClosed, socket_->state());
  ASSERT_TRUE(talk_base::RunUntil([&] { return events_.connected == 1; }));
  EXPECT_EQ(kOpen, socket_->state());
  ASSERT_GE(listener.Accept(5000), 0);

  char buf[64];
  size_t count = 99;
  EXPECT_FALSE(socket_->Read(buf, sizeof(buf), &count));
  EXPECT_EQ(99u, count);

  EXPECT_TRUE(socket_->Write("<stream>", 8));
  char got[8];
  ASSERT_EQ(8, recv(listener.peer(), got, 8, MSG_WAITALL));
  EXPECT_EQ("<stream>", std::string(got, 8));

  ASSERT_EQ(5, send(listener.peer(), "hello", 5, 0));
  ASSERT_TRUE(talk_base::RunUntil([&] { return events_.reads > 0; }));
  ASSERT_TRUE(socket_->Read(buf, sizeof(buf), &count));
  EXPECT_EQ("hello", std::string(buf, count));

  // A peer close reaches only the close event; the state stays open.
  listener.ClosePeer();
  ASSERT_TRUE(talk_base::RunUntil([&] {
    if (events_.reads && socket_->Read(buf, sizeof(buf), &count)) return false;
    return events_.close_events > 0;
  }));
  EXPECT_EQ(0, events_.closed);
  EXPECT_EQ(kOpen, socket_->state());

  EXPECT_TRUE(socket_->Close());
  EXPECT_EQ(1, events_.closed);
  EXPECT_EQ(kClosed, socket_->state());
}

TEST_F(XmppSocketTest, RefusedConnectionReachesTheCloseEvent) {
  int port;
  {
    LoopbackListener gone;
    port = gone.port();
  }
  ASSERT_TRUE(socket_->Connect(talk_base::SocketAddress("127.0.0.1", port)));
  ASSERT_TRUE(talk_base::RunUntil([&] { return events_.close_events > 0; }));
  EXPECT_EQ(ECONNREFUSED, events_.close_error);
  EXPECT_EQ(0, events_.connected);
  EXPECT_EQ(0, events_.closed);
}

// A burst from the server (a flood of stanzas) is handed over in slices of
// at most kMaxReadPerEvent bytes, one per read event, read as the XMPP
// client reads (until Read answers false); the rest follows on later turns
// of the thread, all of it, in order. Each slice that leaves bytes behind
// says so; the last, which empties the socket, does not.
TEST_F(XmppSocketTest, BurstIsReadInSlicesOverSeveralEvents) {
  LoopbackListener listener;
  ASSERT_TRUE(socket_->Connect(
      talk_base::SocketAddress("127.0.0.1", listener.port())));
  ASSERT_TRUE(talk_base::RunUntil([&] { return events_.connected == 1; }));
  ASSERT_GE(listener.Accept(5000), 0);

  std::string burst(4 * XmppSocket::kMaxReadPerEvent + 100, '\0');
  for (size_t i = 0; i < burst.size(); ++i)
    burst[i] = static_cast<char>('a' + i % 26);
  // All of it waits in the socket before the first read event.
  ASSERT_EQ(static_cast<ssize_t>(burst.size()),
            send(listener.peer(), burst.data(), burst.size(), 0));
  struct Reader : public sigslot::has_slots<> {
    void OnBacklog() {
      ++backlogs;
      behind_at = got.size();
    }
    void OnRead() {
      size_t in_event = 0;
      char buf[4096];
      size_t count = 0;
      while (socket->Read(buf, sizeof(buf), &count)) {
        got.append(buf, count);
        in_event += count;
      }
      largest = std::max(largest, in_event);
      ++events;
    }
    XmppSocket* socket = nullptr;
    std::string got;
    size_t largest = 0;
    int events = 0;
    int backlogs = 0;
    size_t behind_at = 0;
  } reader;
  reader.socket = socket_.get();
  socket_->SignalRead.connect(&reader, &Reader::OnRead);
  socket_->SignalBacklog.connect(&reader, &Reader::OnBacklog);
  ASSERT_TRUE(talk_base::RunUntil(
      [&] { return reader.got.size() >= burst.size(); }));
  EXPECT_TRUE(reader.got == burst);
  EXPECT_LE(reader.largest, XmppSocket::kMaxReadPerEvent);
  EXPECT_GE(reader.events, 5);
  EXPECT_GE(reader.backlogs, 3);
  EXPECT_LT(reader.behind_at, burst.size());
}

}  // namespace
