// ctest-labels: threads
#include "rkcore/src/rkcore/jni/rkp2p/rkstun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/bytebuffer.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/stunserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "testsupport/latch.h"

namespace RKP2P {
namespace {

using cricket::testing::ScriptedStunServer;

// A plain UDP socket on 127.0.0.1 for the far ends of a test.
class RawUdp {
 public:
  RawUdp() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    timeval tv = {60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawUdp() { close(fd_); }
  static sockaddr_in Loopback(int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  int port() const {
    sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void SendTo(int port, const std::string& bytes) {
    sockaddr_in a = Loopback(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a),
           sizeof(a));
  }
  // One datagram (bounded by the 60 s receive time-out), with its sender.
  std::string Recv(int* from_port = nullptr) {
    char buf[2048];
    sockaddr_in a;
    socklen_t len = sizeof(a);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0,
                         reinterpret_cast<sockaddr*>(&a), &len);
    if (from_port)
      *from_port = ntohs(a.sin_port);
    return n > 0 ? std::string(buf, n) : std::string();
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class RKStunTest : public ::testing::Test, public sigslot::has_slots<> {
 public:
  RKStunTest() : thread_(&ss_), factory_(&ss_) {}

  std::unique_ptr<RKStun> Make(const std::string& server) {
    std::unique_ptr<RKStun> stun(
        new RKStun("127.0.0.1", 0, server.c_str(), &thread_));
    stun->SignalAddressReady.connect(this, &RKStunTest::OnReady);
    stun->SignalAddressError.connect(this, &RKStunTest::OnError);
    stun->SignalReadPacket.connect(this, &RKStunTest::OnRead);
    return stun;
  }
  void OnReady(RKStun* stun, int socket) {
    ready_.push_back(stun->GlobalAddress());
    sockets_.push_back(socket);
  }
  void OnError(RKStun*) { ++errors_; }
  void OnRead(RKStun*, const char* data, size_t size,
              const talk_base::SocketAddress&) {
    std::lock_guard<std::mutex> lock(read_mu_);
    reads_.push_back(std::string(data, size));
  }
  size_t reads() {
    std::lock_guard<std::mutex> lock(read_mu_);
    return reads_.size();
  }
  bool Serve(const std::function<bool()>& done) {
    return cricket::testing::ServeUntil(&thread_, done, 6000);
  }

  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  talk_base::BasicPacketSocketFactory factory_;
  std::vector<std::string> ready_;
  std::vector<int> sockets_;
  int errors_ = 0;
  std::mutex read_mu_;
  std::vector<std::string> reads_;
};

TEST_F(RKStunTest, StartWithoutThreadPostsNothing) {
  RKStun stun("127.0.0.1", 0, "127.0.0.1:3478", nullptr);
  EXPECT_FALSE(stun.Start());
  EXPECT_EQ(-1, stun.socket());
}

// What each kind of server answer makes of the binding.
TEST_F(RKStunTest, AnswerKinds) {
  struct Row {
    const char* what;
    ScriptedStunServer::Answer answer;
    bool mapped;
    int errors;
    const char* log;
  } rows[] = {
      {"mapped and XOR", ScriptedStunServer::kBoth, true, 0, nullptr},
      {"XOR only", ScriptedStunServer::kXorOnly, true, 0, nullptr},
      {"IPv6 mapped", ScriptedStunServer::kIPv6, false, 0,
       "Binding address has bad family"},
      {"server error", ScriptedStunServer::kServerError, false, 1,
       "Binding error response: class=1 number=244 reason='SERVER ERROR'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ready_.clear();
    errors_ = 0;
    ScriptedStunServer server(&factory_, row.answer);
    talk_base::LogCapture log(talk_base::LS_ERROR);
    std::unique_ptr<RKStun> stun = Make(server.address().ToString());
    ASSERT_TRUE(stun->Start());
    ASSERT_TRUE(Serve([&] {
      return !ready_.empty() || errors_ > 0 ||
             (row.log && log.text().find(row.log) != std::string::npos);
    }));
    EXPECT_EQ(row.errors, errors_);
    if (row.mapped) {
      ASSERT_EQ(1u, ready_.size());
      EXPECT_EQ("127.0.0.1:" + std::to_string(stun->BoundPort()), ready_[0]);
      EXPECT_EQ(stun->socket(), sockets_.back());
    } else {
      EXPECT_TRUE(ready_.empty());
      EXPECT_EQ("", stun->GlobalAddress());
      EXPECT_NE(std::string::npos, log.text().find(row.log)) << log.text();
    }
  }
}

// The request is the bare 20-byte header; a keep-alive answer with another
// address raises again with the same socket.
TEST_F(RKStunTest, RequestBytesAndAddressChanges) {
  RawUdp server;
  std::unique_ptr<RKStun> stun =
      Make("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(stun->Start());
  ASSERT_TRUE(Serve([&] { return stun->BoundPort() != 0; }));
  std::string request = server.Recv();
  ASSERT_EQ(20u, request.size());
  EXPECT_EQ(std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8),
            request.substr(0, 8));
  std::string id = request.substr(8);

  auto answer = [&](const std::string& ip, int port) {
    cricket::StunMessage response;
    response.SetType(cricket::STUN_BINDING_RESPONSE);
    response.SetTransactionID(id);
    cricket::StunAddressAttribute* mapped =
        cricket::StunAttribute::CreateAddress(
            cricket::STUN_ATTR_MAPPED_ADDRESS);
    mapped->SetAddress(talk_base::SocketAddress(ip, port));
    response.AddAttribute(mapped);
    talk_base::ByteBuffer out;
    response.Write(&out);
    server.SendTo(stun->BoundPort(), std::string(out.Data(), out.Length()));
  };
  answer("198.51.100.7", 4000);
  ASSERT_TRUE(Serve([&] { return ready_.size() == 1; }));
  EXPECT_EQ("198.51.100.7:4000", ready_[0]);
  // The same id again matches nothing any more: dropped without a word.
  answer("198.51.100.7", 4001);
  // The keep-alive request comes 10 s later; a new address raises again.
  talk_base::ScopedFakeClock clock(talk_base::Time());
  cricket::testing::AdvanceAndRun(&thread_, &clock, 10000);
  id = server.Recv().substr(8);
  answer("198.51.100.7", 4002);
  ASSERT_TRUE(Serve([&] { return ready_.size() == 2; }));
  EXPECT_EQ("198.51.100.7:4002", ready_[1]);
  EXPECT_EQ(sockets_[0], sockets_[1]);
}

// A silent server: the failure 9500 ms after the first send, the next series
// 50 ms later, for as long as the object lives.
TEST_F(RKStunTest, SilentServerRetriesForever) {
  ScriptedStunServer server(&factory_, ScriptedStunServer::kSilent);
  talk_base::ScopedFakeClock clock(50000);
  std::unique_ptr<RKStun> stun = Make(server.address().ToString());
  ASSERT_TRUE(stun->Start());
  cricket::testing::RunDue(&thread_);
  ASSERT_TRUE(Serve([&] { return server.arrivals.size() == 1; }));
  const uint32 t0 = server.arrivals[0];
  cricket::testing::AdvanceAndRun(&thread_, &clock, 9499);
  EXPECT_EQ(0, errors_);
  cricket::testing::AdvanceAndRun(&thread_, &clock, 1);
  EXPECT_EQ(1, errors_);
  cricket::testing::AdvanceAndRun(&thread_, &clock, 50);
  ASSERT_TRUE(Serve([&] { return server.arrivals.size() == 10; }));
  EXPECT_EQ(t0 + 9550, server.arrivals[9]);
  cricket::testing::AdvanceAndRun(&thread_, &clock, 9500);
  EXPECT_EQ(2, errors_);
}

// Datagrams from other senders: before the mapped address they are read as
// STUN and dropped; afterwards they go up unchanged, cut to 1024 bytes. The
// server's own stray datagrams never go up.
TEST_F(RKStunTest, OtherSenders) {
  ScriptedStunServer server(&factory_, ScriptedStunServer::kBoth);
  RawUdp peer;
  std::unique_ptr<RKStun> stun = Make(server.address().ToString());
  ASSERT_TRUE(stun->Start());
  ASSERT_TRUE(Serve([&] { return stun->BoundPort() != 0; }));
  // Before the address is known (nothing served yet on this thread, so the
  // response waits in the queue): the text is no STUN and is dropped.
  peer.SendTo(stun->BoundPort(), "plain text");
  ASSERT_TRUE(Serve([&] { return ready_.size() == 1; }));
  peer.SendTo(stun->BoundPort(), "plain text");
  peer.SendTo(stun->BoundPort(), std::string(1500, 'x'));
  // The first text may already find the address known on a slow machine.
  ASSERT_TRUE(rktest::PollUntil([&] {
    std::lock_guard<std::mutex> lock(read_mu_);
    return !reads_.empty() && reads_.back().size() == 1024;
  }, 60000));
  std::lock_guard<std::mutex> lock(read_mu_);
  ASSERT_GE(reads_.size(), 2u);
  EXPECT_EQ("plain text", reads_[reads_.size() - 2]);
  EXPECT_EQ(std::string(1024, 'x'), reads_.back());
}

// Once the port has taken the socket over, the receive loop ends after the
// datagram that did it and SendTo refuses; teardown of a loop still blocked
// in its receive returns, and the descriptor is closed exactly once.
TEST_F(RKStunTest, PortReadyEndsReceivingAndTeardown) {
  ScriptedStunServer server(&factory_, ScriptedStunServer::kBoth);
  RawUdp peer;
  std::unique_ptr<RKStun> stun = Make(server.address().ToString());
  RKStun* raw = stun.get();
  // The first datagram after the mapping makes the "port" ready.
  struct ReadyOnRead : public sigslot::has_slots<> {
    void On(RKStun* s, const char*, size_t, const talk_base::SocketAddress&) {
      s->OnPortReady();
      done = true;
    }
    std::atomic<bool> done{false};
  } ready_on_read;
  stun->SignalReadPacket.connect(&ready_on_read, &ReadyOnRead::On);
  ASSERT_TRUE(stun->Start());
  ASSERT_TRUE(Serve([&] { return ready_.size() == 1; }));
  EXPECT_GE(raw->SendTo("x", 1,
                        talk_base::SocketAddress("127.0.0.1", peer.port()),
                        false),
            1);
  EXPECT_EQ("x", peer.Recv());
  peer.SendTo(stun->BoundPort(), "first");
  // The reading slot runs before the one that makes the port ready.
  ASSERT_TRUE(rktest::PollUntil([&] { return ready_on_read.done.load(); }, 60000));
  EXPECT_EQ(1u, reads());
  EXPECT_EQ(-1, raw->SendTo("x", 1,
                            talk_base::SocketAddress("127.0.0.1", peer.port()),
                            false));
  int fd = stun->socket();
  // Nobody reads the socket now and nothing arrives: a stray reader (UDT's
  // receive thread of a multiplexer it removes reads the number it closed,
  // holding UDT's lock) must still get its read back. A datagram is sent
  // only to end a run that hangs.
  rktest::Latch stray_read;
  std::thread stray([&] {
    char byte;
    recv(fd, &byte, 1, 0);
    stray_read.CountDown();
  });
  bool returned = stray_read.Wait(30000);
  for (int i = 0; i < 100 && !stray_read.Wait(100); ++i)
    peer.SendTo(stun->BoundPort(), "wake");
  stray.join();
  EXPECT_TRUE(returned) << "a read of the handed-over socket waited for a "
                           "datagram";
  stun.reset();
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));

  // A fresh one whose loop is blocked in recvfrom is torn down as well.
  std::unique_ptr<RKStun> blocked = Make(server.address().ToString());
  ASSERT_TRUE(blocked->Start());
  ASSERT_TRUE(Serve([&] { return ready_.size() == 2; }));
  blocked.reset();
}

}  // namespace
}  // namespace RKP2P
