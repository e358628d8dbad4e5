// ctest-labels: p2p realpeer
// The HTTP port allocator against real servers: a session on a real
// interface of a rig client host gathers its local, STUN and relay
// candidates from the local service on the server host; the relay-session
// request goes to a real HTTP server.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/nginx_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/fakeportallocator_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/p2p/client/httpportallocator.h"
#include "talk/p2p/client/httpportallocator_testutil.h"
#include "talk/rk_extend/rk_extend_vars.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace cricket {
namespace {

struct CandidateLog : public sigslot::has_slots<> {
  void OnCandidates(PortAllocatorSession*, const std::vector<Candidate>& c) {
    candidates.insert(candidates.end(), c.begin(), c.end());
  }
  // The candidate of this type and protocol, or null.
  const Candidate* Find(const std::string& type, const std::string& proto) const {
    for (const Candidate& c : candidates)
      if (c.type() == type && c.protocol() == proto) return &c;
    return nullptr;
  }
  std::vector<Candidate> candidates;
};

// A client behind a cone NAT gathers, phase by phase on the test clock: its
// interface's own TCP and UDP addresses, the NAT's outside address from the
// service's STUN server, and the relay test server's relayed address from
// the relay record the service hands out (UDP and TCP in the relay phase,
// SSL-TCP in the last one).
TEST(HttpPortAllocatorRealPeer, GathersLocalStunAndRelayCandidates) {
  talk_base::RigService rs;
  talk_base::NetRig::Options options;
  options.c1 = "cone";
  RK_START_RIG_SERVICE(rs, options);
  const talk_base::NetRig::Host c1 = *rs.rig().host("c1");
  talk_base::ScopedNetns in(c1.netns);
  ASSERT_TRUE(in.ok());

  // The record in the form the service's relay information carries it.
  const std::string relay_ip = rs.relay_udp_address().ipaddr().ToString();
  g_rk_extend_vars.AddPortInfo(
      "relay.ip=" + relay_ip +
      ",relay.udp_port=" + std::to_string(rs.relay_udp_address().port()) +
      ",relay.tcp_port=" + std::to_string(rs.relay_tcp_address().port()) +
      ",relay.ssltcp_port=" + std::to_string(rs.relay_ssltcp_address().port()) +
      ",username=rokva,password=rokva-relay");

  talk_base::ScopedFakeClock clock(100000);
  talk_base::Thread* thread = talk_base::Thread::Current();
  talk_base::BasicNetworkManager networks;
  HttpPortAllocator allocator(&networks, "veridiza_zuroz");
  allocator.SetStunHosts({rs.stun_address()});
  std::unique_ptr<PortAllocatorSession> session(
      allocator.CreateSession("sid-real", "tcp", "tunnel"));
  CandidateLog log;
  session->SignalCandidatesReady.connect(&log, &CandidateLog::OnCandidates);
  session->GetInitialPorts();
  session->StartGetAllPorts();

  ASSERT_TRUE(testing::ServeUntil(thread, [&] { return log.Find("local", "tcp"); }))
      << rs.log();
  EXPECT_EQ(nullptr, log.Find("local", "udp"));
  testing::AdvanceAndRun(thread, &clock, 3000);
  ASSERT_TRUE(testing::ServeUntil(thread, [&] { return log.Find("stun", "udp"); }))
      << rs.log();
  testing::AdvanceAndRun(thread, &clock, 3000);
  ASSERT_TRUE(testing::ServeUntil(thread, [&] { return log.Find("relay", "tcp"); }))
      << rs.log();
  EXPECT_TRUE(log.Find("relay", "udp"));
  EXPECT_EQ(nullptr, log.Find("relay", "ssltcp"));
  testing::AdvanceAndRun(thread, &clock, 3000);
  ASSERT_TRUE(log.Find("relay", "ssltcp"));

  EXPECT_EQ(c1.address, log.Find("local", "tcp")->address().ipaddr());
  EXPECT_EQ(c1.address, log.Find("local", "udp")->address().ipaddr());
  EXPECT_EQ(c1.outside, log.Find("stun", "udp")->address().ipaddr());
  EXPECT_NE(c1.outside, c1.address);
  EXPECT_EQ(rs.relay_udp_address().ipaddr(),
            log.Find("relay", "tcp")->address().ipaddr());
  for (const Candidate& c : log.candidates) {
    EXPECT_EQ("tcp", c.name());
    EXPECT_EQ(0u, c.generation());
  }
  session.reset();
}

// The relay-session request: a host that refuses the connection costs one
// attempt, the next host answers 200 with "key=value" lines, and those
// become the session's relay configuration (blanks inside kept).
TEST(HttpPortAllocatorRealPeer, RelaySessionRequestOverHttp) {
  RK_REQUIRE_PROGRAM("nginx");
  talk_base::NginxPeer nginx;
  ASSERT_TRUE(nginx.WriteFile(
      "create_session",
      "relay.ip=192.0.2.5\r\nrelay.tcp_port=443\n\nusername= u1 \nmagic_cookie=c\n"));
  ASSERT_TRUE(nginx.Start()) << nginx.Errors();

  talk_base::Thread* thread = talk_base::Thread::Current();
  testing::FakeNetworkManager networks;
  testing::RecordingAllocator allocator(&networks, true);
  allocator.SetStunHosts({talk_base::SocketAddress("127.0.0.1", 3478)});
  const rktest::RefusingLoopbackPort refusing;
  allocator.SetRelayHosts({"127.0.0.1:" + std::to_string(refusing.port()),
                           "127.0.0.1:" + std::to_string(nginx.port())});
  allocator.SetRelayToken("token");
  std::unique_ptr<PortAllocatorSession> owned(
      allocator.CreateSession("sid", "tcp", "tunnel"));
  auto* session = static_cast<testing::RecordingSession*>(owned.get());
  session->GetInitialPorts();
  testing::RunDue(thread);
  ASSERT_EQ(1u, session->configs.size());  // STUN only: no record stored

  session->TryCreateRelaySession();
  ASSERT_TRUE(testing::ServeUntil(
      thread, [&] { return session->configs.size() == 2; }, 3000));
  EXPECT_EQ(2, session->attempts());
  EXPECT_EQ("stun=127.0.0.1:3478 user= u1  pass= cookie=c "
            "relay0=[tcp 192.0.2.5:443]",
            session->configs[1]);
}

}  // namespace
}  // namespace cricket
