// ctest-labels: realpeer
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/netrig_testutil.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/stunport.h"
#include "talk/p2p/base/stunserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"

namespace cricket {
namespace {

class NatMappingTest : public ::testing::TestWithParam<const char*>,
                       public sigslot::has_slots<> {
 public:
  NatMappingTest()
      : clock_(70000),
        thread_(talk_base::Thread::Current()),
        factory_(thread_->socketserver()) {}

  void OnReady(Port*) { ++ready_; }
  void OnError(Port*) { ++errors_; }

  // The address the server saw for a STUN port on client c1's local_port;
  // nil on failure.
  talk_base::SocketAddress Mapped(const talk_base::NetRig::Host& c1,
                                  const talk_base::SocketAddress& server,
                                  int local_port) {
    talk_base::Network network("eth0", "c1", c1.address);
    ready_ = errors_ = 0;
    std::unique_ptr<StunPort> port(StunPort::Create(
        thread_, &factory_, &network, c1.address, local_port, local_port,
        server));
    if (!port)
      return talk_base::SocketAddress();
    port->SignalAddressReady.connect(this, &NatMappingTest::OnReady);
    port->SignalAddressError.connect(this, &NatMappingTest::OnError);
    port->PrepareAddress();
    // The answer comes from a server process that a loaded machine may not
    // run for seconds, and the stopped test clock never resends the
    // request: the bound (6000 rounds of up to 10 ms) only ends a hung run.
    if (!testing::ServeUntil(thread_, [&] { return ready_ + errors_ > 0; },
                             6000) ||
        ready_ != 1 || port->candidates().size() != 1)
      return talk_base::SocketAddress();
    return port->candidates()[0].address();
  }

  // Keeps retransmissions and keep-alives under the test's control.
  talk_base::ScopedFakeClock clock_;
  talk_base::Thread* thread_;
  talk_base::BasicPacketSocketFactory factory_;
  int ready_ = 0;
  int errors_ = 0;
};

// A client behind each kind of NAT asks two STUN servers on the server host
// from the same local port: the cone NAT shows both at the local port, the
// symmetric one at ports of its own that change with the destination.
TEST_P(NatMappingTest, StunSeesTheMapping) {
  RK_REQUIRE_STUN_SERVER();
  const std::string kind = GetParam();
  talk_base::NetRig rig;
  talk_base::NetRig::Options options;
  options.c1 = kind;
  RK_START_NETRIG(rig, options);
  const std::string srv = rig.host("srv")->address.ToString();
  testing::LocalStunServer first(rig.ExecPrefix("srv"), srv);
  ASSERT_TRUE(first.running()) << first.log();
  testing::LocalStunServer second(rig.ExecPrefix("srv"), srv);
  ASSERT_TRUE(second.running()) << second.log();
  ASSERT_NE(first.address(), second.address());

  const talk_base::NetRig::Host c1 = *rig.host("c1");
  EXPECT_NE(c1.address, c1.outside);
  std::set<int> ports;
  {
    talk_base::ScopedNetns in(c1.netns);
    ASSERT_TRUE(in.ok());
    for (int local : {40000, 40001}) {
      for (const testing::LocalStunServer* server : {&first, &second}) {
        SCOPED_TRACE(server->address().ToString());
        talk_base::SocketAddress mapped = Mapped(c1, server->address(), local);
        ASSERT_FALSE(mapped.IsNil()) << server->log();
        EXPECT_EQ(c1.outside, mapped.ipaddr());
        if (kind == "cone") {
          EXPECT_EQ(local, mapped.port());
        }
        ports.insert(mapped.port());
      }
    }
  }
  // Two local ports times two destinations: four flows, four mappings (a
  // chance repeat of a random port cannot merge more than two of them).
  if (kind == "cone") {
    EXPECT_EQ(2u, ports.size());
  } else {
    EXPECT_GE(ports.size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Nats, NatMappingTest,
                         ::testing::Values("cone", "sym"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace cricket
