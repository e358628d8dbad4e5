#include "talk/p2p/base/basicportallocator.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/fakeportallocator_testutil.h"
#include "talk/p2p/base/portpeer_testutil.h"
#include "talk/p2p/base/relayport.h"
#include "talk/p2p/base/relayserver_testutil.h"
#include "talk/p2p/base/stunport.h"
#include "talk/p2p/base/stunserver_testutil.h"
#include "talk/p2p/base/tcpport.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/p2p/base/udpport.h"
#include "talk/rk_extend/rk_extend_vars.h"

namespace cricket {
namespace {

using testing::FakeNetworkManager;
using testing::RelayTestServer;
using testing::ScriptedStunServer;

const talk_base::IPAddress kLoopback(0x7F000001);
const talk_base::IPAddress kLoopback2(0x7F000002);
const talk_base::IPAddress kLoopback3(0x7F000003);

// "type/protocol" of a candidate.
std::string Describe(const Candidate& c) { return c.type() + "/" + c.protocol(); }

// A session that takes its configurations from the test.
class ScriptedSession : public BasicPortAllocatorSession {
 public:
  ScriptedSession(BasicPortAllocator* allocator, const std::string& name,
                  const std::string& type)
      : BasicPortAllocatorSession(allocator, name, type) {}
  using BasicPortAllocatorSession::ConfigReady;

 protected:
  void GetPortConfigurations() override {}
};

class ScriptedAllocator : public BasicPortAllocator {
 public:
  explicit ScriptedAllocator(talk_base::NetworkManager* networks)
      : BasicPortAllocator(networks) {}
  using BasicPortAllocator::CreateSession;
  PortAllocatorSession* CreateSession(const std::string& name,
                                      const std::string& type) override {
    return new ScriptedSession(this, name, type);
  }
};

class BasicPortAllocatorTest : public ::testing::Test,
                               public sigslot::has_slots<> {
 public:
  BasicPortAllocatorTest()
      : clock_(100000),
        thread_(talk_base::Thread::Current()),
        factory_(thread_->socketserver()) {
    networks_.SetNetworks({{"eth0", kLoopback}});
  }

  void Watch(PortAllocatorSession* session) {
    session->SignalPortReady.connect(this, &BasicPortAllocatorTest::OnPortReady);
    session->SignalCandidatesReady.connect(
        this, &BasicPortAllocatorTest::OnCandidatesReady);
  }
  void OnPortReady(PortAllocatorSession*, Port* port) {
    ports_.push_back(port);
    events_.push_back(Stamp() + " port " +
                      (port->candidates().empty()
                           ? port->type()
                           : Describe(port->candidates()[0])));
  }
  void OnCandidatesReady(PortAllocatorSession*,
                         const std::vector<Candidate>& candidates) {
    std::string e = Stamp() + " candidates";
    for (const Candidate& c : candidates) e += " " + Describe(c);
    events_.push_back(e);
  }
  std::string Stamp() const {
    return std::to_string(talk_base::TimeDiff(talk_base::Time(), t0_));
  }
  // The latest ready port of this type and first candidate protocol.
  Port* ReadyPort(const std::string& what) const {
    for (auto it = ports_.rbegin(); it != ports_.rend(); ++it) {
      if (!(*it)->candidates().empty() &&
          Describe((*it)->candidates()[0]) == what)
        return *it;
    }
    return nullptr;
  }
  bool Serve(const std::function<bool()>& done) {
    return testing::ServeUntil(thread_, done);
  }
  void Advance(uint32 ms) { testing::AdvanceAndRun(thread_, &clock_, ms); }
  static int Count(const talk_base::LogCapture& log, const std::string& what) {
    int n = 0;
    for (const std::string& line : log.lines())
      if (line.find(what) != std::string::npos) ++n;
    return n;
  }

  talk_base::ScopedFakeClock clock_;
  talk_base::Thread* thread_;
  talk_base::BasicPacketSocketFactory factory_;
  FakeNetworkManager networks_;
  uint32 t0_ = talk_base::Time();
  std::vector<Port*> ports_;
  std::vector<std::string> events_;
};

// The phases of a fresh allocator against real STUN and relay servers on
// loopback: before gathering all ports only the TCP step runs; then UDP
// and STUN 3 s, relay 6 s and SSL-TCP 9 s after the start. A candidate goes
// out when its port is ready and its protocol enabled, whichever comes
// last; of a relay port ready under udp and tcp the udp and tcp candidates
// go at once, the ssltcp one when SSL-TCP is enabled. A STUN
// keep-alive reporting the address again signals nothing. Deleting the
// session with messages queued leaves nothing to run.
TEST_F(BasicPortAllocatorTest, PhaseTimelineAndCandidateSignalling) {
  ScriptedStunServer stun(&factory_, ScriptedStunServer::kBoth);
  RelayTestServer relay(thread_->socketserver(), &factory_, "");
  ASSERT_TRUE(relay.ok());
  BasicPortAllocator allocator(&networks_, stun.address(), relay.udp_address(),
                               relay.tcp_address(), relay.ssltcp_address());
  EXPECT_EQ(-1, allocator.best_writable_phase());
  std::unique_ptr<PortAllocatorSession> session(
      allocator.CreateSession("sid-timeline", "tcp", "tunnel"));
  EXPECT_EQ(1, networks_.start_count);
  Watch(session.get());
  session->GetInitialPorts();
  testing::RunDue(thread_);
  Advance(5000);
  EXPECT_EQ((std::vector<std::string>{"0 port local/tcp",
                                      "0 candidates local/tcp"}),
            events_);

  events_.clear();
  t0_ = talk_base::Time();
  session->StartGetAllPorts();
  EXPECT_TRUE(session->IsGettingAllPorts());
  Advance(2999);
  EXPECT_TRUE(events_.empty());
  Advance(1);
  ASSERT_TRUE(Serve([&] { return ReadyPort("stun/udp") != nullptr; }));
  Advance(3000);
  ASSERT_TRUE(Serve([&] { return ReadyPort("relay/udp") != nullptr; }));
  Advance(3000);
  Advance(6000);
  EXPECT_EQ((std::vector<std::string>{
                "3000 port local/udp", "3000 candidates local/udp",
                "3000 port stun/udp", "3000 candidates stun/udp",
                "6000 port relay/udp", "6000 candidates relay/udp relay/tcp",
                "9000 candidates relay/ssltcp"}),
            events_);
  Port* relay_port = ReadyPort("relay/udp");
  ASSERT_EQ(3u, relay_port->candidates().size());
  EXPECT_FLOAT_EQ(0.5f, relay_port->preference());
  EXPECT_FLOAT_EQ(0.9f, ReadyPort("stun/udp")->preference());
  EXPECT_FLOAT_EQ(1.0f, ReadyPort("local/udp")->preference());
  EXPECT_FLOAT_EQ(1.5f, ReadyPort("local/tcp")->preference());
  EXPECT_EQ("tcp", ReadyPort("local/tcp")->name());

  // Keep-alives every 10 s report the address again.
  struct Counter : public sigslot::has_slots<> {
    void OnReady(Port*) { ++n; }
    int n = 0;
  } again;
  Port* stun_port = ReadyPort("stun/udp");
  stun_port->SignalAddressReady.connect(&again, &Counter::OnReady);
  Advance(10000);
  ASSERT_TRUE(Serve([&] { return again.n >= 1; }));
  EXPECT_EQ(7u, events_.size());

  session->StopGetAllPorts();
  EXPECT_FALSE(session->IsGettingAllPorts());
  session.reset();
  EXPECT_EQ(0, networks_.start_count);
  Advance(20000);
  EXPECT_EQ(7u, events_.size());
}

// The first step runs every phase up to the learnt one (or up to relay
// behind an HTTPS or unknown proxy when nothing is learnt); the rest follow
// one per 3 s step.
TEST_F(BasicPortAllocatorTest, ScheduleFollowsTheLearntPhase) {
  struct Row {
    const char* what;
    int learnt;  // -1: nothing learnt
    talk_base::ProxyType proxy;
    const char* schedule;
  } rows[] = {
      {"fresh", -1, talk_base::PROXY_NONE, "Tcp@0 Udp@3000 Relay@6000 SslTcp@9000"},
      {"fresh behind SOCKS", -1, talk_base::PROXY_SOCKS,
       "Tcp@0 Udp@3000 Relay@6000 SslTcp@9000"},
      {"fresh behind HTTPS", -1, talk_base::PROXY_HTTPS,
       "Tcp@0 Udp@0 Relay@0 SslTcp@3000"},
      {"fresh behind an unknown proxy", -1, talk_base::PROXY_UNKNOWN,
       "Tcp@0 Udp@0 Relay@0 SslTcp@3000"},
      {"learnt tcp", 0, talk_base::PROXY_NONE,
       "Tcp@0 Udp@3000 Relay@6000 SslTcp@9000"},
      {"learnt tcp behind HTTPS", 0, talk_base::PROXY_HTTPS,
       "Tcp@0 Udp@3000 Relay@6000 SslTcp@9000"},
      {"learnt udp", 1, talk_base::PROXY_NONE, "Tcp@0 Udp@0 Relay@3000 SslTcp@6000"},
      {"learnt relay", 2, talk_base::PROXY_NONE, "Tcp@0 Udp@0 Relay@0 SslTcp@3000"},
      {"learnt ssltcp", 3, talk_base::PROXY_NONE, "Tcp@0 Udp@0 Relay@0 SslTcp@0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    BasicPortAllocator allocator(&networks_);
    talk_base::ProxyInfo proxy;
    proxy.type = row.proxy;
    allocator.set_proxy("agent", proxy);
    if (row.learnt >= 0) allocator.AddWritablePhase(row.learnt);

    talk_base::LogCapture log(talk_base::LS_INFO);
    std::unique_ptr<PortAllocatorSession> session(
        allocator.CreateSession("sid", "tcp", "tunnel"));
    session->GetInitialPorts();
    session->StartGetAllPorts();
    std::string schedule;
    size_t seen = 0;
    for (int step = 0; step <= 4; ++step) {
      if (step == 0)
        testing::RunDue(thread_);
      else
        Advance(3000);
      std::vector<std::string> lines = log.lines();
      for (; seen < lines.size(); ++seen) {
        size_t at = lines[seen].find("Allocation Phase=");
        if (at == std::string::npos) continue;
        size_t end = lines[seen].find(' ', at + 17);
        if (!schedule.empty()) schedule += " ";
        schedule += lines[seen].substr(at + 17, end - at - 17) + "@" +
                    std::to_string(step * 3000);
      }
    }
    EXPECT_EQ(row.schedule, schedule);
    session.reset();
  }

  // The learnt phase only ever falls.
  BasicPortAllocator allocator(&networks_);
  int learnt[][2] = {{2, 2}, {3, 2}, {0, 0}, {3, 0}, {1, 0}};
  for (auto& step : learnt) {
    allocator.AddWritablePhase(step[0]);
    EXPECT_EQ(step[1], allocator.best_writable_phase());
  }
}

// A connection made on a session's port that becomes writable teaches the
// allocator the phase of its local candidate.
TEST_F(BasicPortAllocatorTest, WritableConnectionTeachesThePhase) {
  struct Row {
    const char* local;
    int phase;
  } rows[] = {{"local/udp", PHASE_UDP}, {"local/tcp", PHASE_TCP}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.local);
    ports_.clear();
    BasicPortAllocator allocator(&networks_);
    std::unique_ptr<PortAllocatorSession> session(
        allocator.CreateSession("sid", "tcp", "tunnel"));
    Watch(session.get());
    session->GetInitialPorts();
    session->StartGetAllPorts();
    testing::RunDue(thread_);
    Advance(3000);
    Port* port = ReadyPort(row.local);
    ASSERT_TRUE(port);

    const bool tcp = std::string(row.local) == "local/tcp";
    talk_base::Network network("peer", "peer", kLoopback);
    testing::PortPeer peer(
        tcp ? static_cast<Port*>(TCPPort::Create(thread_, &factory_, &network,
                                                 kLoopback, 0, 0, true))
            : UDPPort::Create(thread_, &factory_, &network, kLoopback, 0, 0));
    Connection* conn = port->CreateConnection(peer.candidate(),
                                              Port::ORIGIN_MESSAGE);
    ASSERT_TRUE(conn);
    EXPECT_EQ(-1, allocator.best_writable_phase());
    ASSERT_TRUE(Serve([&] {
      if (conn->write_state() == Connection::STATE_WRITABLE) return true;
      conn->Ping(talk_base::Time());
      return false;
    }));
    EXPECT_EQ(row.phase, allocator.best_writable_phase());
    session.reset();
  }
}

// Which sequences a new configuration or a network change adds: only what
// existing sequences on the same network and IP lack. Configurations that
// arrive before the first allocation pass count only by the last of them.
// Every relay port gets fresh credentials; the configuration keeps the
// last pair.
TEST_F(BasicPortAllocatorTest, EquivalentPhasesAreNotAllocatedTwice) {
  ScriptedStunServer stun(&factory_, ScriptedStunServer::kBoth);
  ScriptedStunServer other_stun(&factory_, ScriptedStunServer::kSilent);
  RelayTestServer relay(thread_->socketserver(), &factory_, "");
  ASSERT_TRUE(relay.ok());
  ScriptedAllocator allocator(&networks_);
  allocator.AddWritablePhase(PHASE_SSLTCP);  // every phase in the first step
  std::unique_ptr<PortAllocatorSession> owned(
      allocator.CreateSession("sid-eq", "tcp", "tunnel"));
  ScriptedSession* session = static_cast<ScriptedSession*>(owned.get());
  Watch(session);
  talk_base::LogCapture log(talk_base::LS_INFO);
  const std::string added = "Added port to allocator";

  session->GetInitialPorts();
  session->StartGetAllPorts();
  session->ConfigReady(new PortConfiguration(other_stun.address(), "u", "p", ""));
  session->ConfigReady(new PortConfiguration(stun.address(), "u", "p", ""));
  testing::RunDue(thread_);
  ASSERT_TRUE(Serve([&] { return ReadyPort("stun/udp") != nullptr; }));
  EXPECT_EQ(3, Count(log, added));  // tcp, udp, stun
  EXPECT_EQ(stun.address(),
            static_cast<StunPort*>(ReadyPort("stun/udp"))->server_addr());
  EXPECT_TRUE(other_stun.arrivals.empty());

  PortConfiguration* with_relay =
      new PortConfiguration(stun.address(), "user", "pass", "");
  PortConfiguration::PortList servers = {
      ProtocolAddress(relay.udp_address(), PROTO_UDP)};
  with_relay->AddRelay(servers, 0.0f);
  with_relay->AddRelay(servers, 0.25f);
  session->ConfigReady(with_relay);
  testing::RunDue(thread_);
  EXPECT_EQ(5, Count(log, added));  // two relay ports only
  ASSERT_TRUE(Serve([&] { return relay.allocate_requests >= 2; }));
  ASSERT_EQ(16u, with_relay->username.size());
  ASSERT_EQ(16u, with_relay->password.size());
  EXPECT_FALSE(relay.client_address(with_relay->username).IsNil());

  PortConfiguration* same = new PortConfiguration(stun.address(), "u", "p", "");
  same->AddRelay(servers, 0.0f);
  session->ConfigReady(same);
  Advance(1000);  // several re-allocation passes
  EXPECT_EQ(5, Count(log, added));

  // The same network with a new IP is a new network; a second network gets
  // its own sequence (with the last configuration's one relay server).
  networks_.SetNetworks({{"eth0", kLoopback2}});
  EXPECT_EQ(9, Count(log, added));
  networks_.SetNetworks({{"eth0", kLoopback2}, {"eth1", kLoopback3}});
  EXPECT_EQ(13, Count(log, added));
  Advance(1000);
  EXPECT_EQ(13, Count(log, added));
  ASSERT_TRUE(Serve([&] { return ports_.size() == 13u; }));
  std::vector<float> relay_prefs;
  for (Port* port : ports_)
    if (port->type() == "relay") relay_prefs.push_back(port->preference());
  EXPECT_EQ((std::vector<float>{0.5f, 0.75f, 0.5f, 0.5f}),
            relay_prefs);
}

// A relay port of a TCP-prioritised session gets only its server's TCP
// addresses; without one it gets none and is prepared anyway.
TEST_F(BasicPortAllocatorTest, TcpPrioritisedSessionsRelayOverTcpOnly) {
  struct Row {
    const char* sid;
    bool prioritised;
    bool with_tcp;
    std::vector<ProtocolType> given;  // the ready port's server addresses
  } rows[] = {
      {"sid-plain", false, true, {PROTO_UDP, PROTO_TCP, PROTO_SSLTCP}},
      {"sid-tcp", true, true, {PROTO_TCP}},
      {"sid-tcp-none", true, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sid);
    ports_.clear();
    RelayTestServer relay(thread_->socketserver(), &factory_, "");
    ASSERT_TRUE(relay.ok());
    talk_base::SocketAddress none;
    BasicPortAllocator allocator(&networks_, talk_base::SocketAddress(),
                                 relay.udp_address(),
                                 row.with_tcp ? relay.tcp_address() : none,
                                 relay.ssltcp_address());
    allocator.AddWritablePhase(PHASE_RELAY);
    if (row.prioritised) g_rk_extend_vars.SetSessionTcpPrioritized(row.sid, true);
    talk_base::LogCapture log(talk_base::LS_INFO);
    std::unique_ptr<PortAllocatorSession> session(
        allocator.CreateSession(row.sid, "tcp", "tunnel"));
    Watch(session.get());
    session->GetInitialPorts();
    testing::RunDue(thread_);
    int relay_ports = 0;
    for (const std::string& line : log.lines())
      if (line.find("Added port to allocator") != std::string::npos &&
          line.find(":relay:") != std::string::npos)
        ++relay_ports;
    EXPECT_EQ(1, relay_ports);
    if (row.given.empty()) {
      testing::ServeUntil(thread_, [] { return false; }, 20);
      EXPECT_EQ(0, relay.allocate_requests);
      EXPECT_EQ(nullptr, ReadyPort("relay/udp"));
      continue;
    }
    ASSERT_TRUE(Serve([&] { return ReadyPort("relay/udp") != nullptr; }));
    RelayPort* port = static_cast<RelayPort*>(ReadyPort("relay/udp"));
    std::vector<ProtocolType> given;
    for (size_t k = 0; port->ServerAddress(k); ++k)
      given.push_back(port->ServerAddress(k)->proto);
    EXPECT_EQ(row.given, given);
    EXPECT_EQ(row.prioritised ? 1u : 0u, relay.tcp_clients());
  }
}

// With the shaker on, the connections of ready ports are destroyed 45 to
// 90 s after the start, and again later; the ports are not.
TEST_F(BasicPortAllocatorTest, ShakerDestroysConnections) {
  BasicPortAllocator allocator(&networks_);
  allocator.set_flags(ALLOCATOR_ENABLE_SHAKER);
  allocator.AddWritablePhase(PHASE_SSLTCP);
  std::unique_ptr<PortAllocatorSession> session(
      allocator.CreateSession("sid", "tcp", "tunnel"));
  Watch(session.get());
  talk_base::LogCapture log(talk_base::LS_INFO);
  session->GetInitialPorts();
  testing::RunDue(thread_);
  Port* port = ReadyPort("local/udp");
  ASSERT_TRUE(port);

  struct Watcher : public sigslot::has_slots<> {
    void OnDestroyed(Connection*) { ++destroyed; }
    int destroyed = 0;
  } watcher;
  Candidate remote;
  remote.set_protocol("udp");
  remote.set_address(talk_base::SocketAddress("127.0.0.1", 9));
  Connection* conn = port->CreateConnection(remote, Port::ORIGIN_MESSAGE);
  ASSERT_TRUE(conn);
  conn->SignalDestroyed.connect(&watcher, &Watcher::OnDestroyed);
  Advance(44999);
  EXPECT_EQ(0, watcher.destroyed);
  Advance(90001 - 44999);
  EXPECT_EQ(1, watcher.destroyed);
  EXPECT_LE(1, Count(log, ">>>>> SHAKE <<<<< >>>>> SHAKE <<<<< >>>>> SHAKE <<<<<"));
  EXPECT_EQ(1, Count(log, ">>>>> Destroying 2 ports and 1 connections"));
  EXPECT_EQ(port, ReadyPort("local/udp"));
}

}  // namespace
}  // namespace cricket
