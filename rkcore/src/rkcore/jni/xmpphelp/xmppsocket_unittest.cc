#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace {

// A plain loopback listener on a free port, driven from the test.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
  }
  ~Listener() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
  }
  int port() const { return port_; }
  int Accept() { return peer_ = accept(fd_, nullptr, nullptr); }
  void ClosePeer() {
    close(peer_);
    peer_ = -1;
  }
  int peer() const { return peer_; }

 private:
  int fd_;
  int port_;
  int peer_ = -1;
};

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

  // Runs the thread's socket server until `done` holds; at most 5 s.
  template <typename Condition>
  bool RunUntil(Condition done) {
    uint32_t deadline = talk_base::TimeAfter(5000);
    while (!done()) {
      if (talk_base::TimeIsLater(deadline, talk_base::Time())) return false;
      talk_base::Thread::Current()->ProcessMessages(50);
    }
    return true;
  }

  buzz::XmppClientSettings settings_;
  Events events_;
  std::unique_ptr<XmppSocket> socket_;
};

TEST_F(XmppSocketTest, ConnectsReadsWritesAndReportsAPeerClose) {
  Listener listener;
  EXPECT_FALSE(socket_->StartTls("rokva.test"));
  EXPECT_FALSE(socket_->Close());  // never connected: nothing raised
  ASSERT_TRUE(socket_->Connect(
      talk_base::SocketAddress("127.0.0.1", listener.port())));
  EXPECT_EQ(0, socket_->state());
  ASSERT_TRUE(RunUntil([&] { return events_.connected == 1; }));
  EXPECT_EQ(3, socket_->state());
  ASSERT_GE(listener.Accept(), 0);

  char buf[64];
  size_t count = 99;
  EXPECT_FALSE(socket_->Read(buf, sizeof(buf), &count));
  EXPECT_EQ(99u, count);

  EXPECT_TRUE(socket_->Write("<stream>", 8));
  char got[8];
  ASSERT_EQ(8, recv(listener.peer(), got, 8, MSG_WAITALL));
  EXPECT_EQ("<stream>", std::string(got, 8));

  ASSERT_EQ(5, send(listener.peer(), "hello", 5, 0));
  ASSERT_TRUE(RunUntil([&] { return events_.reads > 0; }));
  ASSERT_TRUE(socket_->Read(buf, sizeof(buf), &count));
  EXPECT_EQ("hello", std::string(buf, count));

  // A peer close reaches only the close event; the state stays open.
  listener.ClosePeer();
  ASSERT_TRUE(RunUntil([&] {
    if (events_.reads && socket_->Read(buf, sizeof(buf), &count)) return false;
    return events_.close_events > 0;
  }));
  EXPECT_EQ(0, events_.closed);
  EXPECT_EQ(3, socket_->state());

  EXPECT_TRUE(socket_->Close());
  EXPECT_EQ(1, events_.closed);
  EXPECT_EQ(0, socket_->state());
}

TEST_F(XmppSocketTest, RefusedConnectionReachesTheCloseEvent) {
  int port;
  {
    Listener gone;
    port = gone.port();
  }
  ASSERT_TRUE(socket_->Connect(talk_base::SocketAddress("127.0.0.1", port)));
  ASSERT_TRUE(RunUntil([&] { return events_.close_events > 0; }));
  EXPECT_EQ(ECONNREFUSED, events_.close_error);
  EXPECT_EQ(0, events_.connected);
  EXPECT_EQ(0, events_.closed);
}

}  // namespace
