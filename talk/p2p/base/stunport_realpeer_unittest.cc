// ctest-labels: realpeer
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/logging.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/stunport.h"
#include "talk/p2p/base/stunserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/xmllite/logcapture_testutil.h"

namespace cricket {
namespace {

const talk_base::IPAddress kLoopback(0x7F000001);

class StunPortRealServerTest : public ::testing::Test,
                               public sigslot::has_slots<> {
 public:
  StunPortRealServerTest()
      : clock_(70000),
        thread_(talk_base::Thread::Current()),
        factory_(thread_->socketserver()),
        network_("lo", "lo loopback", kLoopback) {}

  StunPort* MakePort(const talk_base::SocketAddress& server) {
    StunPort* port = StunPort::Create(thread_, &factory_, &network_,
                                      kLoopback, 0, 0, server);
    port->SignalAddressReady.connect(this, &StunPortRealServerTest::OnReady);
    port->SignalAddressError.connect(this, &StunPortRealServerTest::OnError);
    return port;
  }
  void OnReady(Port*) { ++ready_; }
  void OnError(Port*) { ++errors_; }

  // The test clock keeps the 10 s keep-alives under the test's control;
  // waiting for the server's answers never reads it.
  talk_base::ScopedFakeClock clock_;
  // The host-name lookup reports back to the thread that started it.
  talk_base::Thread* thread_;
  talk_base::BasicPacketSocketFactory factory_;
  talk_base::Network network_;
  int ready_ = 0;
  int errors_ = 0;
};

// The service's STUN server, named by an IP literal and by a host name that
// is looked up first: one "stun" candidate with the port's address as the
// server saw it; keep-alive answers repeat it without adding candidates.
TEST_F(StunPortRealServerTest, CandidateFromServerAndKeepAlives) {
  RK_REQUIRE_STUN_SERVER();
  testing::LocalStunServer server;
  ASSERT_TRUE(server.running()) << server.log();

  for (const char* host : {"literal", "localhost"}) {
    SCOPED_TRACE(host);
    ready_ = errors_ = 0;
    talk_base::SocketAddress addr = server.address();
    if (std::string(host) == "localhost")
      addr = talk_base::SocketAddress("localhost", server.address().port());
    std::unique_ptr<StunPort> port(MakePort(addr));
    EXPECT_EQ(addr.IsUnresolved(), std::string(host) == "localhost");
    port->PrepareAddress();
    ASSERT_TRUE(testing::ServeUntil(thread_, [&] { return ready_ == 1; }))
        << server.log();
    EXPECT_FALSE(port->server_addr().IsUnresolved());
    EXPECT_EQ(server.address().ipaddr(), port->server_addr().ipaddr());
    ASSERT_EQ(1u, port->candidates().size());
    const Candidate& c = port->candidates()[0];
    EXPECT_EQ("stun", c.type());
    EXPECT_EQ("udp", c.protocol());
    EXPECT_EQ(port->GetLocalAddress(), c.address());

    for (int keepalive = 2; keepalive <= 4; ++keepalive) {
      testing::AdvanceAndRun(thread_, &clock_, 10000);
      ASSERT_TRUE(
          testing::ServeUntil(thread_, [&] { return ready_ == keepalive; }));
    }
    EXPECT_EQ(1u, port->candidates().size());
    EXPECT_EQ(0, errors_);
  }
}

// A server name that cannot be looked up: a warning, an address error, no
// candidate and no second lookup.
TEST_F(StunPortRealServerTest, LookupFailure) {
  std::unique_ptr<StunPort> port(
      MakePort(talk_base::SocketAddress("no-such-host.invalid", 3478)));
  buzz::testing::LogCapture log(talk_base::LS_WARNING);
  port->PrepareAddress();
  ASSERT_TRUE(testing::ServeUntil(thread_, [&] { return errors_ == 1; }, 3000))
      << log.text();
  EXPECT_NE(std::string::npos,
            log.text().find("StunPort: stun host lookup received error "));
  port->PrepareAddress();
  testing::AdvanceAndRun(thread_, &clock_, 60000);
  EXPECT_EQ(1, errors_);
  EXPECT_TRUE(port->candidates().empty());
}

}  // namespace
}  // namespace cricket
