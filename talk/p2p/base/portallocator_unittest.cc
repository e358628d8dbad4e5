/*
 * Tests how the allocator hands out sessions, with and without muxing. A fake allocator keeps a
 * tally of real sessions made and alive, and a listener struct records what each channel hears.
 * Each test builds a real UDP port on a loopback network and feeds it to the shared session. The
 * tests then check port wrapping, candidate renaming, call forwarding, and the order in which
 * proxies, muxers and shared sessions are torn down.
 */
#include "talk/p2p/base/portallocator.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/fakeportallocator_testutil.h"
#include "talk/p2p/base/portproxy.h"
#include "talk/p2p/base/udpport.h"

namespace cricket {
namespace {

using testing::FakePortAllocator;
using testing::FakePortAllocatorSession;

const talk_base::IPAddress kLoopback(0x7F000001);

// Records what one channel hears from its session.
struct ChannelEar : public sigslot::has_slots<> {
  explicit ChannelEar(PortAllocatorSession* s) : session(s) {
    // The listener hooks all three signals, so it can count proxy destructions as well as ports
    // and candidates.
    session->SignalPortReady.connect(this, &ChannelEar::OnPortReady);
    session->SignalCandidatesReady.connect(this, &ChannelEar::OnCandidates);
    session->SignalDestroyed.connect(this, &ChannelEar::OnDestroyed);
  }
  void OnPortReady(PortAllocatorSession* s, Port* port) {
    // Every report must name the session this listener watches, which shows a proxy reports itself
    // and not the shared session.
    EXPECT_EQ(session, s);
    ports.push_back(port);
  }
  void OnCandidates(PortAllocatorSession* s, const std::vector<Candidate>& c) {
    EXPECT_EQ(session, s);
    candidates.insert(candidates.end(), c.begin(), c.end());
  }
  // Only a session proxy emits this, from its destructor, so a count above one would mean a double
  // delete.
  void OnDestroyed(PortAllocatorSession*) { ++destroyed; }

  PortAllocatorSession* session;
  std::vector<Port*> ports;
  std::vector<Candidate> candidates;
  int destroyed = 0;
};

class PortAllocatorTest : public ::testing::Test {
 public:
  // The thread is built on the physical socket server so the UDP port can open a real socket.
  PortAllocatorTest()
      : thread_(&ss_), factory_(&ss_), network_("lo", "lo loopback", kLoopback) {}

  Port* MakePort() {
    return UDPPort::Create(&thread_, &factory_, &network_, kLoopback, 0, 0);
  }
  static Candidate MakeCandidate(const std::string& name, int port) {
    Candidate c;
    c.set_name(name);
    c.set_protocol("udp");
    c.set_type("local");
    c.set_address(talk_base::SocketAddress("127.0.0.1", port));
    return c;
  }

  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  talk_base::BasicPacketSocketFactory factory_;
  talk_base::Network network_;
};

// Without flags every channel gets a session of its own carrying the
// session id, its name, its content type and no flags.
TEST_F(PortAllocatorTest, SessionOfItsOwnWithoutMuxing) {
  FakePortAllocator allocator;
  std::unique_ptr<PortAllocatorSession> a(
      allocator.CreateSession("sid-1", "rtp", "http://www.google.com/session/phone"));
  std::unique_ptr<PortAllocatorSession> b(
      allocator.CreateSession("sid-1", "rtcp", "tunnel"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ("sid-1", a->sid());
  EXPECT_EQ("rtp", a->name());
  EXPECT_EQ("http://www.google.com/session/phone", a->session_type());
  EXPECT_EQ(0u, a->flags());
  EXPECT_EQ(0u, a->generation());
  EXPECT_EQ("sid-1", b->sid());
  EXPECT_EQ("rtcp", b->name());
  // Two channels of one id still give two real sessions when muxing is off.
  EXPECT_EQ(2, allocator.tally()->made);
  EXPECT_EQ(nullptr, allocator.GetSessionMuxer("sid-1"));
  b.reset();
  // Only b is gone, so a alone still counts as alive.
  EXPECT_EQ(1, allocator.tally()->alive());
}

// With muxing the channels of one session id share one real session: each
// sees every port as a port proxy of its own and every candidate under its
// own name; calls on a proxy reach the shared session. A proxy registered
// later hears nothing of what was reported before it came.
TEST_F(PortAllocatorTest, MuxingSharesOneSessionPerId) {
  FakePortAllocator allocator;
  allocator.set_flags(ALLOCATOR_ENABLE_MUXING);
  std::unique_ptr<PortAllocatorSession> rtp(
      allocator.CreateSession("sid-1", "rtp", "video"));
  std::unique_ptr<PortAllocatorSession> rtcp(
      allocator.CreateSession("sid-1", "rtcp", "video"));
  std::unique_ptr<PortAllocatorSession> other(
      allocator.CreateSession("sid-2", "rtp", "video"));
  // Three channels but only two real sessions: one each for sid-1 and sid-2.
  ASSERT_EQ(2, allocator.tally()->made);
  PortAllocatorSessionMuxer* muxer = allocator.GetSessionMuxer("sid-1");
  ASSERT_TRUE(muxer);
  EXPECT_NE(muxer, allocator.GetSessionMuxer("sid-2"));
  FakePortAllocatorSession* shared =
      static_cast<FakePortAllocatorSession*>(muxer->session());
  EXPECT_EQ("rtp", shared->name());
  // The shared session never receives the id, and neither do the proxies.
  EXPECT_EQ("", shared->sid());
  EXPECT_EQ("", rtp->sid());
  // The proxy's flags are the allocator's flags at creation time.
  EXPECT_EQ(ALLOCATOR_ENABLE_MUXING, static_cast<int>(rtp->flags()));
  ASSERT_EQ(2u, muxer->session_proxies().size());

  ChannelEar ear_rtp(rtp.get()), ear_rtcp(rtcp.get()), ear_other(other.get());
  rtp->GetInitialPorts();
  EXPECT_EQ(1, shared->initial_ports_calls);
  // Gathering started through one proxy shows through the other, since both forward to the same
  // session.
  rtcp->StartGetAllPorts();
  EXPECT_TRUE(shared->running);
  EXPECT_TRUE(rtp->IsGettingAllPorts());
  rtp->StopGetAllPorts();
  EXPECT_FALSE(shared->running);
  EXPECT_FALSE(rtcp->IsGettingAllPorts());

  Port* port = MakePort();
  ASSERT_TRUE(port);
  shared->AddPort(port);
  ASSERT_EQ(1u, ear_rtp.ports.size());
  ASSERT_EQ(1u, ear_rtcp.ports.size());
  EXPECT_TRUE(ear_other.ports.empty());
  // Each proxy wraps the port in a port proxy of its own, so the two channels never get the same
  // object.
  EXPECT_NE(port, ear_rtp.ports[0]);
  EXPECT_NE(ear_rtp.ports[0], ear_rtcp.ports[0]);
  EXPECT_EQ(port, static_cast<PortProxy*>(ear_rtp.ports[0])->impl());
  EXPECT_EQ(port, static_cast<PortProxy*>(ear_rtcp.ports[0])->impl());
  EXPECT_EQ(port->type(), ear_rtp.ports[0]->type());
  EXPECT_EQ(port->network(), ear_rtp.ports[0]->network());
  // The muxer records the real port once, however many proxies it has.
  EXPECT_EQ(1u, muxer->ports().size());

  // Both candidates carry the name "rtp". The rtcp channel sees them renamed, and the rtp channel
  // sees its own name unchanged.
  shared->AddCandidates({MakeCandidate("rtp", 1000), MakeCandidate("rtp", 1001)});
  ASSERT_EQ(2u, ear_rtcp.candidates.size());
  EXPECT_EQ("rtcp", ear_rtcp.candidates[0].name());
  EXPECT_EQ(1000, ear_rtcp.candidates[0].address().port());
  EXPECT_EQ(1001, ear_rtcp.candidates[1].address().port());
  EXPECT_EQ("rtp", ear_rtp.candidates[1].name());

  std::unique_ptr<PortAllocatorSession> late(
      allocator.CreateSession("sid-1", "late", "video"));
  ChannelEar ear_late(late.get());
  // The port reported earlier never reaches the late proxy.
  EXPECT_TRUE(ear_late.ports.empty());
  shared->AddCandidates({MakeCandidate("rtp", 1002)});
  ASSERT_EQ(1u, ear_late.candidates.size());
  EXPECT_EQ("late", ear_late.candidates[0].name());
  // A third channel on sid-1 reuses the existing shared session.
  EXPECT_EQ(2, allocator.tally()->made);
}

// The shared session lives while any proxy of its id does; the last proxy
// takes the muxer, the shared session and its ports along, and the id then
// starts afresh.
TEST_F(PortAllocatorTest, MuxerGoesWithItsLastProxy) {
  FakePortAllocator allocator;
  allocator.set_flags(ALLOCATOR_ENABLE_MUXING);
  std::unique_ptr<PortAllocatorSession> first(
      allocator.CreateSession("sid-1", "a", "t"));
  std::unique_ptr<PortAllocatorSession> second(
      allocator.CreateSession("sid-1", "b", "t"));
  ChannelEar ear_first(first.get());
  // The last real session made is the shared one of sid-1.
  FakePortAllocatorSession* shared = allocator.last_session();
  ASSERT_TRUE(shared);
  Port* port = MakePort();
  ASSERT_TRUE(port);
  shared->AddPort(port);

  // Deleting one proxy leaves the shared session alive for the other.
  first.reset();
  EXPECT_EQ(1, ear_first.destroyed);
  EXPECT_EQ(1, allocator.tally()->alive());
  PortAllocatorSessionMuxer* muxer = allocator.GetSessionMuxer("sid-1");
  ASSERT_TRUE(muxer);
  EXPECT_EQ(1u, muxer->session_proxies().size());

  // The last proxy's destruction deletes the muxer, which takes the shared session and its port
  // with it and drops the sid-1 entry.
  second.reset();
  EXPECT_EQ(0, allocator.tally()->alive());
  EXPECT_EQ(nullptr, allocator.GetSessionMuxer("sid-1"));

  std::unique_ptr<PortAllocatorSession> again(
      allocator.CreateSession("sid-1", "a", "t"));
  // sid-1 starts afresh, so a second real session is made.
  EXPECT_EQ(2, allocator.tally()->made);
  EXPECT_EQ(1, allocator.tally()->alive());
}

// Destroying the allocator ends every proxy still registered and every
// shared session, each once (the sanitizer build catches a second delete).
TEST_F(PortAllocatorTest, AllocatorDestructionEndsMuxedSessions) {
  auto allocator = std::make_unique<FakePortAllocator>();
  allocator->set_flags(ALLOCATOR_ENABLE_MUXING);
  // The tally is kept here so it can still be read after the allocator is gone.
  std::shared_ptr<testing::FakeSessionTally> tally = allocator->tally();
  std::vector<std::unique_ptr<ChannelEar>> ears;
  // Five channels over three ids give three real sessions: s1 and s3 two proxies each, s2 one.
  for (const char* sid : {"s1", "s1", "s2", "s3", "s3"})
    ears.emplace_back(new ChannelEar(allocator->CreateSession(sid, "ch", "t")));
  Port* port = MakePort();
  ASSERT_TRUE(port);
  // The port goes to s3's session, so its muxer also has a port to clear on teardown.
  allocator->last_session()->AddPort(port);
  EXPECT_EQ(3, tally->made);

  allocator.reset();
  EXPECT_EQ(0, tally->alive());
  // Every proxy was destroyed exactly once.
  for (auto& ear : ears) EXPECT_EQ(1, ear->destroyed);
}

}  // namespace
}  // namespace cricket
