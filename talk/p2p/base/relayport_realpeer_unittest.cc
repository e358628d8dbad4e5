// ctest-labels: realpeer
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/relayport.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "testsupport/localservice.h"

namespace cricket {
namespace {

const talk_base::IPAddress kLoopback(0x7F000001);

class Ready : public sigslot::has_slots<> {
 public:
  void OnReady(Port*) { ++count; }
  int count = 0;
};

// Allocation through the relay test server program over each protocol.
TEST(RelayServerProgram, AllocatesOverUdpTcpAndSslTcp) {
  // The relay test server program as the local service runs it, alone.
  rktest::LocalService server(rktest::LocalService::kRelayOnly, {}, {}, {});
  ASSERT_TRUE(server.running()) << server.log();
  const int tcp = atoi(server.Setting("RK_SERVICE_RELAY_TCP_PORT").c_str());
  const int ssltcp = atoi(server.Setting("RK_SERVICE_RELAY_SSLTCP_PORT").c_str());
  talk_base::PhysicalSocketServer ss;
  talk_base::Thread thread(&ss);
  talk_base::BasicPacketSocketFactory factory(&ss);
  talk_base::Network network("lo", "lo loopback", kLoopback);
  struct {
    ProtocolType proto;
    int port;
  } rows[] = {{PROTO_UDP, server.port()},
              {PROTO_TCP, tcp},
              {PROTO_SSLTCP, ssltcp}};
  for (const auto& row : rows) {
    SCOPED_TRACE(ProtoToString(row.proto));
    std::unique_ptr<RelayPort> port(
        RelayPort::Create(&thread, &factory, &network, kLoopback, 0, 0,
                          "ProgramUser01234", "ProgramPass01234", ""));
    port->AddServerAddress(ProtocolAddress(
        talk_base::SocketAddress(kLoopback, row.port), row.proto));
    Ready ready;
    port->SignalAddressReady.connect(&ready, &Ready::OnReady);
    port->PrepareAddress();
    ASSERT_TRUE(testing::ServeUntil(&thread, [&] { return ready.count == 1; }))
        << server.log();
    EXPECT_EQ(3u, port->candidates().size());
    EXPECT_EQ(kLoopback, port->candidates()[0].address().ipaddr());
  }
}

}  // namespace
}  // namespace cricket
