#include "talk/p2p/base/tcpport.h"

#include <errno.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/asyncsocket.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/logging.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/portpeer_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "testsupport/ownnetwork.h"

namespace cricket {
namespace {

const talk_base::IPAddress kLoopback(0x7F000001);

using testing::PortPeer;

TCPPort* MakeTcpPort(talk_base::Thread* thread,
                     talk_base::PacketSocketFactory* factory,
                     talk_base::Network* network, bool listen) {
  return TCPPort::Create(thread, factory, network, kLoopback, 0, 0, listen);
}

TCPConnection* Tcp(Connection* conn) {
  return static_cast<TCPConnection*>(conn);
}

// How a connection looked as it went: whether it was connected, its write
// state, and what a send of one byte gave.
class ConnectionEnd : public sigslot::has_slots<> {
 public:
  explicit ConnectionEnd(TCPConnection* conn) {
    conn->SignalDestroyed.connect(this, &ConnectionEnd::OnDestroyed);
  }

  bool gone = false;
  bool connected = true;
  Connection::WriteState write_state = Connection::STATE_WRITABLE;
  int sent = 0;
  int error = 0;
  talk_base::AsyncPacketSocket* socket = nullptr;

 private:
  void OnDestroyed(Connection* conn) {
    TCPConnection* tcp = Tcp(conn);
    gone = true;
    connected = tcp->connected();
    write_state = tcp->write_state();
    sent = tcp->Send("x", 1);
    error = tcp->GetError();
    socket = tcp->socket();
  }
};

class TCPPortTest : public ::testing::Test {
 protected:
  TCPPortTest()
      : thread_(&ss_),
        factory_(&ss_),
        network_("lo", "lo loopback", kLoopback) {}

  bool Serve(const std::function<bool()>& done) {
    return testing::ServeUntil(&thread_, done);
  }

  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  talk_base::BasicPacketSocketFactory factory_;
  talk_base::Network network_;
};

// An outgoing connection to a listening port: the first check arrives on a
// waiting socket, the connection made for its address takes that socket
// over, and checks and framed data then flow both ways.
TEST_F(TCPPortTest, ChecksAndDataOverAcceptedAndOutgoingSockets) {
  PortPeer a(MakeTcpPort(&thread_, &factory_, &network_, true));
  PortPeer b(MakeTcpPort(&thread_, &factory_, &network_, false));
  TCPPort* tcp_a = static_cast<TCPPort*>(a.port());
  EXPECT_EQ("tcp", a.candidate().protocol());
  EXPECT_NE(0, a.candidate().address().port());
  EXPECT_EQ(0, b.candidate().address().port());

  Candidate to_a = a.candidate();
  TCPConnection* ba = Tcp(b.Connect(to_a, Port::ORIGIN_MESSAGE));
  ASSERT_NE(nullptr, ba);
  EXPECT_FALSE(ba->connected());
  ASSERT_TRUE(Serve([&] { return ba->connected(); }));
  ASSERT_TRUE(Serve([&] { return tcp_a->incoming_count() == 1; }));
  talk_base::AsyncPacketSocket* waiting = tcp_a->GetIncoming(
      ba->socket()->GetLocalAddress());
  ASSERT_NE(nullptr, waiting);

  ba->Ping(talk_base::Time());
  ASSERT_TRUE(Serve([&] {
    return ba->write_state() == Connection::STATE_WRITABLE;
  }));
  ASSERT_NE(nullptr, a.accepted);
  EXPECT_EQ(waiting, Tcp(a.accepted)->socket()) << "no second socket opened";
  EXPECT_EQ(0u, tcp_a->incoming_count());
  EXPECT_TRUE(a.accepted->connected());

  a.accepted->Ping(talk_base::Time());
  ASSERT_TRUE(Serve([&] {
    return a.accepted->write_state() == Connection::STATE_WRITABLE &&
           ba->read_state() == Connection::STATE_READABLE;
  }));
  EXPECT_EQ(5, ba->Send("hello", 5));
  EXPECT_EQ(3, a.accepted->Send("abc", 3));
  ASSERT_TRUE(Serve([&] {
    return a.received.size() == 1 && b.received.size() == 1;
  }));
  EXPECT_EQ("hello", a.received[0]);
  EXPECT_EQ("abc", b.received[0]);

  // The far side goes: nothing more can arrive, so the connection goes too,
  // readable as it still was. Until then it is not connected, not writable
  // and refuses data with EWOULDBLOCK on the socket it kept.
  ASSERT_EQ(Connection::STATE_READABLE, ba->read_state());
  ConnectionEnd end(ba);
  talk_base::AsyncPacketSocket* kept = ba->socket();
  a.Drop();
  ASSERT_TRUE(Serve([&] { return end.gone; }));
  EXPECT_FALSE(end.connected);
  EXPECT_EQ(Connection::STATE_WRITE_TIMEOUT, end.write_state);
  EXPECT_EQ(-1, end.sent);
  EXPECT_EQ(EWOULDBLOCK, end.error);
  EXPECT_EQ(kept, end.socket);
  EXPECT_EQ(nullptr, b.port()->GetConnection(to_a.address()));
}

// A connection whose socket could not be made, or whose connect was
// refused, can never carry a packet: it is not connected (so never pinged),
// refuses data, and deletes itself instead of staying in its port for the
// channel to pick. Refused at once: no route, as while the computer's own
// network is down (a network of the test's own has no route but its
// loopback); refused later: nobody listens at the address.
TEST_F(TCPPortTest, FailedConnectsGo) {
  // Without a network of its own the connect could leave the machine.
  if (!rktest::EnterOwnNetwork()) GTEST_SKIP() << "needs a network of its own";
  struct Row {
    const char* what;
    talk_base::SocketAddress to;
    bool socket;  // whether the connect got as far as a socket
    int error;    // Send's error before it goes
  } rows[] = {
      {"no route", talk_base::SocketAddress("192.0.2.1", 7000), false, ENOTCONN},
      {"nobody listening", talk_base::SocketAddress("127.0.0.1", 9), true, EWOULDBLOCK},
  };
  PortPeer b(MakeTcpPort(&thread_, &factory_, &network_, false));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    talk_base::LogCapture log(talk_base::LS_WARNING);
    Candidate remote;
    remote.set_protocol("tcp");
    remote.set_address(row.to);
    TCPConnection* conn = Tcp(b.Connect(remote, Port::ORIGIN_MESSAGE));
    ASSERT_NE(nullptr, conn);
    ASSERT_EQ(conn, b.port()->GetConnection(row.to));
    EXPECT_EQ(row.socket, conn->socket() != nullptr);
    EXPECT_EQ(row.socket, log.text().find("Failed to create connection to " +
                                          row.to.ToString()) == std::string::npos);
    EXPECT_FALSE(conn->connected());
    ConnectionEnd end(conn);
    ASSERT_TRUE(Serve([&] { return end.gone; }));
    EXPECT_FALSE(end.connected);
    EXPECT_EQ(Connection::STATE_WRITE_TIMEOUT, end.write_state);
    EXPECT_EQ(-1, end.sent);
    EXPECT_EQ(row.error, end.error);
    EXPECT_EQ(nullptr, b.port()->GetConnection(row.to));
  }
}

TEST_F(TCPPortTest, CandidateFilter) {
  PortPeer a(MakeTcpPort(&thread_, &factory_, &network_, true));
  Candidate remote;
  remote.set_address(talk_base::SocketAddress("127.0.0.1", 9));
  struct Row {
    const char* protocol;
    Port::CandidateOrigin origin;
    bool connection;
  } rows[] = {
      {"udp", Port::ORIGIN_MESSAGE, false},
      {"tcp", Port::ORIGIN_OTHER_PORT, false},
      {"ssltcp", Port::ORIGIN_THIS_PORT, false},
      {"tcp", Port::ORIGIN_THIS_PORT, true},
      {"ssltcp", Port::ORIGIN_MESSAGE, true},
  };
  int port = 9;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.protocol) + " " + std::to_string(row.origin));
    remote.set_protocol(row.protocol);
    remote.set_address(talk_base::SocketAddress("127.0.0.1", port++));
    Connection* conn = a.Connect(remote, row.origin);
    EXPECT_EQ(row.connection, conn != nullptr);
  }
}

TEST_F(TCPPortTest, WithoutListening) {
  talk_base::LogCapture log(talk_base::LS_INFO);
  PortPeer b(MakeTcpPort(&thread_, &factory_, &network_, false));
  ASSERT_EQ(1u, b.port()->candidates().size());
  EXPECT_EQ(talk_base::SocketAddress(kLoopback, 0), b.candidate().address());
  EXPECT_NE(std::string::npos,
            log.text().find("Not listening due to firewall restrictions."));
  int value = 0;
  EXPECT_EQ(-1, static_cast<TCPPort*>(b.port())->GetOption(talk_base::Socket::OPT_NODELAY, &value));
  EXPECT_EQ(-1, b.port()->SetOption(talk_base::Socket::OPT_NODELAY, 1));
  EXPECT_EQ(-1, b.port()->SendTo("x", 1, talk_base::SocketAddress("127.0.0.1", 9),
                                 false));
  EXPECT_NE(std::string::npos,
            log.text().find("Attempted to send to an unknown destination, "
                            "127.0.0.1:9"));
}

// Idle connections to the port do not pile up: the waiting list is capped
// and a waiting socket whose peer closes leaves it.
TEST_F(TCPPortTest, IdleConnectionsAreBounded) {
  PortPeer a(MakeTcpPort(&thread_, &factory_, &network_, true));
  TCPPort* tcp_a = static_cast<TCPPort*>(a.port());
  const talk_base::SocketAddress target = a.candidate().address();
  std::vector<std::unique_ptr<talk_base::AsyncSocket>> peers;
  const size_t kPeers = 3 * TCPPort::kMaxIncoming;
  for (size_t i = 0; i < kPeers; ++i) {
    talk_base::AsyncSocket* s = ss_.CreateAsyncSocket(SOCK_STREAM);
    peers.emplace_back(s);
    ASSERT_TRUE(s->Connect(target) == 0 || s->IsBlocking());
    // Accept them one by one so the count is exact.
    ASSERT_TRUE(Serve([&] {
      return tcp_a->incoming_count() == std::min(i + 1, TCPPort::kMaxIncoming);
    }));
  }
  EXPECT_EQ(TCPPort::kMaxIncoming, tcp_a->incoming_count());
  // The newest are the ones kept.
  EXPECT_EQ(nullptr, tcp_a->GetIncoming(peers[0]->GetLocalAddress()));
  EXPECT_NE(nullptr, tcp_a->GetIncoming(peers.back()->GetLocalAddress()));

  // A waiting socket is written to without leaving the list.
  const talk_base::SocketAddress last = peers.back()->GetLocalAddress();
  EXPECT_EQ(4, a.port()->SendTo("ping", 4, last, false));
  EXPECT_NE(nullptr, tcp_a->GetIncoming(last));

  peers.erase(peers.end() - 4, peers.end());
  ASSERT_TRUE(Serve([&] {
    return tcp_a->incoming_count() == TCPPort::kMaxIncoming - 4;
  }));
  EXPECT_EQ(nullptr, tcp_a->GetIncoming(last));
}

}  // namespace
}  // namespace cricket
