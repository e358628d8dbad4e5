/*
 * Tests UDPPort with real loopback sockets served by a PhysicalSocketServer. The fixture makes
 * each port through Create, and testing::ServeUntil runs thread_ until a condition holds, so
 * packets move only while it runs. The first test checks a full connectivity handshake and data in
 * both directions between two ports. The second checks refused candidates, how packets are routed
 * by sender, and a failed send. The third holds every port in a three-port range to show that
 * Create returns null, then frees one port and expects the new port to bind to it.
 */
#include "talk/p2p/base/udpport.h"

#include <errno.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/logging.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/portpeer_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/xmllite/logcapture_testutil.h"

namespace cricket {
namespace {

const talk_base::IPAddress kLoopback(0x7F000001);

using testing::PortPeer;

class UDPPortTest : public ::testing::Test {
 protected:
  // ss_ is declared first, so it is built before thread_ and factory_, which both take its
  // address. Sockets from factory_ are therefore served whenever thread_ is served.
  UDPPortTest()
      : thread_(&ss_),
        factory_(&ss_),
        network_("lo", "lo loopback", kLoopback) {}

  UDPPort* MakePort() {
    // A range of 0, 0 lets the factory pick any free port, so parallel runs do not collide.
    return UDPPort::Create(&thread_, &factory_, &network_, kLoopback, 0, 0);
  }

  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  talk_base::BasicPacketSocketFactory factory_;
  talk_base::Network network_;
};

// Two ports on loopback: one learns of the other only from its ping, as the
// answering side of a channel does; the checks make both connections
// readable and writable, and data then flows both ways.
TEST_F(UDPPortTest, ConnectivityChecksThenDataBothWays) {
  PortPeer a(MakePort());
  PortPeer b(MakePort());
  ASSERT_EQ(1u, a.port()->candidates().size());
  EXPECT_EQ("local", a.candidate().type());
  EXPECT_EQ("udp", a.candidate().protocol());

  Connection* ab = a.Connect(b.candidate(), Port::ORIGIN_MESSAGE);
  ab->Ping(talk_base::Time());
  ASSERT_TRUE(testing::ServeUntil(&thread_, [&] {
    return ab->write_state() == Connection::STATE_WRITABLE;
  }));
  // The connection that b made for a's ping starts out readable, because a's ping arrived there.
  // It is not yet writable, because b has not pinged back.
  Connection* ba = b.accepted;
  ASSERT_NE(nullptr, ba);
  EXPECT_EQ(Connection::STATE_READABLE, ba->read_state());
  EXPECT_EQ(a.candidate().address(), ba->remote_candidate().address());

  // Not yet writable from b, nor readable at a, until b pings.
  EXPECT_EQ(-1, ba->Send("x", 1));
  // A connection that is not writable refuses the send with -1 and reports EWOULDBLOCK, the errno
  // value.
  EXPECT_EQ(EWOULDBLOCK, ba->GetError());
  ba->Ping(talk_base::Time());
  ASSERT_TRUE(testing::ServeUntil(&thread_, [&] {
    return ba->write_state() == Connection::STATE_WRITABLE &&
           ab->read_state() == Connection::STATE_READABLE;
  }));

  // ab sends 5 + 1200 = 1205 bytes, which is exactly what the totals checked below expect. ba's 6
  // bytes count toward neither of those two totals.
  EXPECT_EQ(5, ab->Send("hello", 5));
  EXPECT_EQ(6, ba->Send("world!", 6));
  std::string big(1200, 'z');
  EXPECT_EQ(1200, ab->Send(big.data(), big.size()));
  // The test waits for two payloads at b and one at a. The order checked afterwards is the order
  // in which ab sent them.
  ASSERT_TRUE(testing::ServeUntil(
      &thread_, [&] { return b.received.size() == 2 && a.received.size() == 1; }));
  EXPECT_EQ((std::vector<std::string>{"hello", big}), b.received);
  EXPECT_EQ(std::vector<std::string>{"world!"}, a.received);
  EXPECT_EQ(1205u, ab->sent_total_bytes());
  EXPECT_EQ(1205u, ba->recv_total_bytes());
}

TEST_F(UDPPortTest, RoutingAndRefusals) {
  PortPeer a(MakePort());
  Candidate tcp = a.candidate();
  tcp.set_protocol("tcp");
  EXPECT_EQ(nullptr, a.port()->CreateConnection(tcp, Port::ORIGIN_MESSAGE));

  // Two plain sockets stand in for remote peers. Only "known" gets a connection at a, so the two
  // take different receive paths.
  std::unique_ptr<talk_base::AsyncPacketSocket> known(
      factory_.CreateUdpSocket(talk_base::SocketAddress(kLoopback, 0), 0, 0));
  std::unique_ptr<talk_base::AsyncPacketSocket> stranger(
      factory_.CreateUdpSocket(talk_base::SocketAddress(kLoopback, 0), 0, 0));
  Candidate remote;
  remote.set_protocol("udp");
  remote.set_address(known->GetLocalAddress());
  a.Connect(remote, Port::ORIGIN_MESSAGE);

  // Non-STUN bytes: the connection's (not readable yet) and the port's.
  buzz::testing::LogCapture log(talk_base::LS_WARNING);
  // Identical bytes from the two senders produce different warnings. "known" reaches a connection
  // that is still unreadable, and "stranger" reaches the port's unknown-address path, whose
  // warning names its address.
  known->SendTo("data", 4, a.candidate().address());
  stranger->SendTo("data", 4, a.candidate().address());
  ASSERT_TRUE(testing::ServeUntil(&thread_, [&] {
    return log.text().find("from an unreadable connection") !=
               std::string::npos &&
           log.text().find("Received non-STUN packet from unknown address (" +
                           stranger->GetLocalAddress().ToString() + ")") !=
               std::string::npos;
  })) << log.text();

  // A send the socket refuses comes back negative with the socket's error.
  talk_base::SocketAddress broadcast("255.255.255.255", 9);
  // The last argument is the payload flag, which UDPPort::SendTo ignores. The failure comes from
  // the socket itself.
  int sent = a.port()->SendTo("x", 1, broadcast, true);
  EXPECT_LT(sent, 0);
  EXPECT_NE(0, a.port()->GetError());
  EXPECT_NE(std::string::npos,
            log.text().find("UDP send of 1 bytes failed with error "));
}

// A port range whose every port is taken yields no port.
TEST_F(UDPPortTest, FullRangeGivesNoPort) {
  std::vector<std::unique_ptr<talk_base::AsyncPacketSocket>> taken;
  int base = 0;
  // Find three free consecutive ports and hold them (a few tries).
  for (int attempt = 0; attempt < 20 && taken.size() < 3; ++attempt) {
    taken.clear();
    std::unique_ptr<talk_base::AsyncPacketSocket> first(factory_.CreateUdpSocket(
        talk_base::SocketAddress(kLoopback, 0), 0, 0));
    base = first->GetLocalAddress().port();
    if (base > 65533) continue;
    taken.push_back(std::move(first));
    for (int p = base + 1; p <= base + 2; ++p) {
      talk_base::AsyncPacketSocket* s = factory_.CreateUdpSocket(
          talk_base::SocketAddress(kLoopback, p), 0, 0);
      // A neighbouring port that is already taken ends this attempt with fewer than three held, so
      // the outer loop tries again.
      if (!s) break;
      taken.emplace_back(s);
    }
  }
  ASSERT_EQ(3u, taken.size());
  buzz::testing::LogCapture log(talk_base::LS_WARNING);
  // With base..base+2 all held, the factory has no port to give, so Create logs a warning and
  // returns null.
  EXPECT_EQ(nullptr, UDPPort::Create(&thread_, &factory_, &network_, kLoopback,
                                     base, base + 2));
  EXPECT_NE(std::string::npos, log.text().find("UDP socket creation failed"));
  // Freeing the last socket leaves base + 2 as the only free port in the range, so the new port
  // must bind there, as checked below.
  taken.pop_back();
  std::unique_ptr<UDPPort> port(UDPPort::Create(
      &thread_, &factory_, &network_, kLoopback, base, base + 2));
  ASSERT_NE(nullptr, port);
  port->PrepareAddress();
  EXPECT_EQ(base + 2, port->candidates()[0].address().port());
}

}  // namespace
}  // namespace cricket
