// ctest-labels: slow
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/relayport.h"
#include "talk/p2p/base/relayserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"

namespace cricket {
namespace {

const talk_base::IPAddress kLoopback(0x7F000001);

// Counts the numbered packets that reach one side, in order.
struct Counter : public sigslot::has_slots<> {
  void OnSocket(talk_base::AsyncPacketSocket*, const char* data, size_t size,
                const talk_base::SocketAddress&) {
    Count(data, size);
  }
  void OnPort(Port*, const char* data, size_t size,
              const talk_base::SocketAddress&) {
    Count(data, size);
  }
  void Count(const char* data, size_t size) {
    if (std::string(data, size) == std::to_string(next)) ++next;
    else ++out_of_order;
  }
  int next = 0;
  int out_of_order = 0;
};

// 100,000 packets each way through the relay test server on loopback,
// locked (raw) after the first, with a bounded window: none is lost.
TEST(RelayStress, HundredThousandPacketsEachWay) {
  const int kPackets = 100000;
  const int kWindow = 128;
  talk_base::PhysicalSocketServer ss;
  talk_base::Thread thread(&ss);
  talk_base::BasicPacketSocketFactory factory(&ss);
  talk_base::Network network("lo", "lo loopback", kLoopback);
  testing::RelayTestServer server(&ss, &factory, "");

  std::unique_ptr<RelayPort> port(RelayPort::Create(
      &thread, &factory, &network, kLoopback, 0, 0, "StressUser012345",
      "StressPass012345", ""));
  port->AddServerAddress(ProtocolAddress(server.udp_address(), PROTO_UDP));
  port->EnablePortPackets();
  Counter at_port, at_peer;
  port->SignalReadPacket.connect(&at_port, &Counter::OnPort);
  port->PrepareAddress();
  ASSERT_TRUE(testing::ServeUntil(&thread, [&] { return port->ready(); }));
  const talk_base::SocketAddress relayed = port->candidates()[0].address();

  std::unique_ptr<talk_base::AsyncPacketSocket> peer(
      factory.CreateUdpSocket(talk_base::SocketAddress(kLoopback, 0), 0, 0));
  peer->SignalReadPacket.connect(&at_peer, &Counter::OnSocket);

  // The first packet asks for the lock; wait until the server granted it.
  ASSERT_EQ(4, port->SendTo("lock", 4, peer->GetLocalAddress(), true));
  ASSERT_TRUE(testing::ServeUntil(&thread, [&] {
    return at_peer.out_of_order == 1 && server.send_requests == 1;
  }));
  // The server answered the SEND before the peer could see the packet, so
  // the grant is queued at the port already: one poll reads it.
  ss.Wait(0, true);
  at_peer.out_of_order = 0;

  int sent_out = 0, sent_in = 0;
  for (int round = 0; round < 200000; ++round) {
    while (sent_out < kPackets && sent_out - at_peer.next < kWindow) {
      std::string n = std::to_string(sent_out++);
      ASSERT_EQ(static_cast<int>(n.size()),
                port->SendTo(n.data(), n.size(), peer->GetLocalAddress(), true));
    }
    while (sent_in < kPackets && sent_in - at_port.next < kWindow) {
      std::string n = std::to_string(sent_in++);
      peer->SendTo(n.data(), n.size(), relayed);
    }
    if (at_peer.next == kPackets && at_port.next == kPackets) break;
    ss.Wait(10, true);
    testing::RunDue(&thread);
  }
  EXPECT_EQ(kPackets, at_peer.next);
  EXPECT_EQ(kPackets, at_port.next);
  EXPECT_EQ(0, at_peer.out_of_order);
  EXPECT_EQ(0, at_port.out_of_order);
  // All but the first went raw.
  EXPECT_EQ(kPackets, server.raw_from_client);
}

}  // namespace
}  // namespace cricket
