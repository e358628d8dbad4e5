#include "talk/p2p/base/stunport.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/bytebuffer.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/logging.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/stunserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"

namespace cricket {
namespace {

using testing::ScriptedStunServer;

const talk_base::IPAddress kLoopback(0x7F000001);

class StunPortTest : public ::testing::Test, public sigslot::has_slots<> {
 public:
  StunPortTest()
      : clock_(50000),
        thread_(&ss_),
        factory_(&ss_),
        network_("lo", "lo loopback", kLoopback) {}

  StunPort* MakePort(const talk_base::SocketAddress& server) {
    StunPort* port = StunPort::Create(&thread_, &factory_, &network_,
                                      kLoopback, 0, 0, server);
    port->SignalAddressReady.connect(this, &StunPortTest::OnReady);
    port->SignalAddressError.connect(this, &StunPortTest::OnError);
    return port;
  }
  void OnReady(Port*) { ready_.push_back(talk_base::Time()); }
  void OnError(Port*) { errors_.push_back(talk_base::Time()); }

  void Advance(uint32 ms) { testing::AdvanceAndRun(&thread_, &clock_, ms); }

  talk_base::ScopedFakeClock clock_;
  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  talk_base::BasicPacketSocketFactory factory_;
  talk_base::Network network_;
  std::vector<uint32> ready_;
  std::vector<uint32> errors_;
};

// What each kind of answer makes of the port, and that the keep-alive goes
// on 10 s later whatever the answer held.
TEST_F(StunPortTest, AnswerKinds) {
  struct Row {
    const char* what;
    ScriptedStunServer::Answer answer;
    bool candidate;
    size_t errors;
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
    errors_.clear();
    ScriptedStunServer server(&factory_, row.answer);
    std::unique_ptr<StunPort> port(MakePort(server.address()));
    talk_base::LogCapture log(talk_base::LS_ERROR);
    port->PrepareAddress();
    const uint32 t0 = talk_base::Time();
    ASSERT_TRUE(testing::ServeUntil(&thread_, [&] {
      return ready_.size() + errors_.size() > 0 ||
             (row.log && log.text().find(row.log) != std::string::npos);
    })) << log.text();
    EXPECT_EQ(row.errors, errors_.size());
    if (row.log) {
      EXPECT_NE(std::string::npos, log.text().find(row.log)) << log.text();
    }
    if (row.candidate) {
      ASSERT_EQ(1u, port->candidates().size());
      const Candidate& c = port->candidates()[0];
      EXPECT_EQ("stun", c.type());
      EXPECT_EQ("udp", c.protocol());
      // The server saw the port's own loopback address.
      EXPECT_EQ(port->GetLocalAddress(), c.address());
    } else {
      EXPECT_TRUE(port->candidates().empty());
    }
    // The next request 10 s later; the keep-alive answer adds nothing.
    Advance(9999);
    EXPECT_EQ(1u, server.arrivals.size());
    Advance(1);
    ASSERT_TRUE(testing::ServeUntil(&thread_,
                                    [&] { return server.arrivals.size() == 2; }));
    EXPECT_EQ(t0 + 10000, server.arrivals[1]);
    if (row.candidate) {
      ASSERT_TRUE(testing::ServeUntil(&thread_, [&] { return ready_.size() == 2; }));
      EXPECT_EQ(1u, port->candidates().size());
    }
  }
}

// A server that never answers: 9 transmissions, the failure 9500 ms after
// the first, the next request 50 ms later, and so on; deleting the port
// ends it.
TEST_F(StunPortTest, SilentServer) {
  ScriptedStunServer server(&factory_, ScriptedStunServer::kSilent);
  StunPort* port = MakePort(server.address());
  talk_base::LogCapture log(talk_base::LS_ERROR);
  port->PrepareAddress();
  const uint32 t0 = talk_base::Time();
  Advance(9549);
  std::vector<uint32> expected;
  for (uint32 at : {0, 100, 300, 700, 1500, 3100, 4700, 6300, 7900})
    expected.push_back(t0 + at);
  EXPECT_EQ(expected, server.arrivals);
  EXPECT_EQ(std::vector<uint32>{t0 + 9500}, errors_);
  EXPECT_NE(std::string::npos,
            log.text().find("Binding request timed out from " +
                            port->GetLocalAddress().ToString() + " (lo)"))
      << log.text();
  Advance(1);
  ASSERT_EQ(10u, server.arrivals.size());
  EXPECT_EQ(t0 + 9550, server.arrivals[9]);
  Advance(9500);
  EXPECT_EQ(2u, errors_.size());
  EXPECT_TRUE(port->candidates().empty());

  delete port;
  size_t sent = server.arrivals.size();
  Advance(60000);
  EXPECT_EQ(sent, server.arrivals.size());
}

// Packets from the server that answer nothing are dropped there: they reach
// neither a connection nor the port's checks for unknown addresses.
TEST_F(StunPortTest, ServerPacketsThatAnswerNothingAreDropped) {
  ScriptedStunServer server(&factory_, ScriptedStunServer::kGarbage);
  std::unique_ptr<StunPort> port(MakePort(server.address()));
  talk_base::LogCapture log(talk_base::LS_VERBOSE);
  port->PrepareAddress();
  ASSERT_TRUE(testing::ServeUntil(&thread_,
                                  [&] { return server.arrivals.size() == 1; }));
  // The server's two packets are queued at the port by now; a stranger's
  // packet sent after them arrives after them.
  std::unique_ptr<talk_base::AsyncPacketSocket> stranger(
      factory_.CreateUdpSocket(talk_base::SocketAddress(kLoopback, 0), 0, 0));
  stranger->SendTo("sentinel", 8, port->GetLocalAddress());
  const std::string stranger_line =
      "Received non-STUN packet from unknown address (" +
      stranger->GetLocalAddress().ToString() + ")";
  ASSERT_TRUE(testing::ServeUntil(&thread_, [&] {
    return log.text().find(stranger_line) != std::string::npos;
  }));
  EXPECT_TRUE(port->candidates().empty());
  std::string rest = log.text();
  rest.erase(rest.find(stranger_line), stranger_line.size());
  EXPECT_EQ(std::string::npos, rest.find("unknown address")) << rest;
  EXPECT_EQ(std::string::npos, rest.find("Received STUN")) << rest;
}

// Destroying the port while the keep-alive waits its 10 s: nothing more is
// sent.
TEST_F(StunPortTest, DestroyedWhileKeepAliveWaits) {
  ScriptedStunServer server(&factory_, ScriptedStunServer::kBoth);
  StunPort* port = MakePort(server.address());
  port->PrepareAddress();
  ASSERT_TRUE(testing::ServeUntil(&thread_, [&] { return ready_.size() == 1; }));
  Advance(5000);
  delete port;
  Advance(60000);  // sends would be read by the server on the way
  EXPECT_EQ(1u, server.arrivals.size());
}

}  // namespace
}  // namespace cricket
