// ctest-labels: p2p
#include "talk/p2p/base/p2ptransportchannel.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/bytebuffer.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/network.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/p2ptransport.h"
#include "talk/p2p/base/portpeer_testutil.h"
#include "talk/p2p/base/stun.h"
#include "talk/p2p/base/testallocator_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "testsupport/ownnetwork.h"

namespace cricket {
namespace {

using testing::FakeConnection;
using testing::FakePort;
using testing::PortPeer;
using testing::FakePortAllocatorSession;
using testing::TestPortAllocator;
using testing::VirtualWire;

const uint32 kStart = 100000;

// The channel with its switching rule open to the tests.
class ChannelUnderTest : public P2PTransportChannel {
 public:
  explicit ChannelUnderTest(PortAllocator* allocator)
      : P2PTransportChannel("tcp", "content", nullptr, allocator) {}
  using P2PTransportChannel::ShouldSwitch;
};

// What a channel tells its owner.
class ChannelLog : public sigslot::has_slots<> {
 public:
  void Watch(TransportChannelImpl* channel) {
    channel->SignalRequestSignaling.connect(this, &ChannelLog::OnRequestSignaling);
    channel->SignalCandidateReady.connect(this, &ChannelLog::OnCandidateReady);
    channel->SignalReadPacket.connect(this, &ChannelLog::OnReadPacket);
    channel->SignalRouteChange.connect(this, &ChannelLog::OnRouteChange);
    channel->SignalRouteRestored.connect(this, &ChannelLog::OnRouteRestored);
    channel->SignalWritableState.connect(this, &ChannelLog::OnWritableState);
  }

  int signal_requests = 0;
  std::vector<Candidate> local;
  std::vector<std::string> received;
  std::vector<Candidate> routes;
  int restored = 0;
  int writable_changes = 0;

 private:
  void OnRequestSignaling() { ++signal_requests; }
  void OnCandidateReady(TransportChannelImpl*, const Candidate& c) { local.push_back(c); }
  void OnReadPacket(TransportChannel*, const char* data, size_t size) {
    received.push_back(std::string(data, size));
  }
  void OnRouteChange(TransportChannel*, const Candidate& c) { routes.push_back(c); }
  void OnRouteRestored(TransportChannel*) { ++restored; }
  void OnWritableState(TransportChannel*) { ++writable_changes; }
};

// Counts the sorts of one channel.
class SortCounter : public sigslot::has_slots<> {
 public:
  explicit SortCounter(P2PTransportChannel* channel) {
    channel->SignalConnectionsSorted.connect(this, &SortCounter::OnSorted);
  }
  int sorts = 0;

 private:
  void OnSorted(P2PTransportChannel*) { ++sorts; }
};

// One fake port of a generation: at ip:port (+100 per generation, so that
// generations do not share an address on the wire).
struct PortSpec {
  std::string ip;
  int port;
  std::string protocol;
  talk_base::Network* network;
  float preference;
};

std::vector<Port*> MakeFakePorts(talk_base::Thread* thread, VirtualWire* wire,
                                 const std::vector<PortSpec>& specs,
                                 PortAllocatorSession* session) {
  std::vector<Port*> ports;
  for (const PortSpec& spec : specs) {
    talk_base::SocketAddress addr(spec.ip, spec.port + 100 * session->generation());
    FakePort* port = new FakePort(thread, spec.network, addr, spec.protocol, wire);
    port->set_preference(spec.preference);
    ports.push_back(port);
  }
  return ports;
}

Candidate Remote(const std::string& ip, int port, const std::string& protocol = "udp",
                 float preference = 1.0f, uint32 generation = 0,
                 const std::string& username = "FarSideUsername1") {
  Candidate c;
  c.set_name("tcp");
  c.set_type(LOCAL_PORT_TYPE);
  c.set_protocol(protocol);
  c.set_address(talk_base::SocketAddress(ip, port));
  c.set_preference(preference);
  c.set_generation(generation);
  c.set_username(username);
  return c;
}

// The binding requests among a port's packets: (time, destination).
std::vector<std::pair<uint32, talk_base::SocketAddress> > Pings(const FakePort* port) {
  std::vector<std::pair<uint32, talk_base::SocketAddress> > pings;
  for (const FakePort::Packet& p : port->sent) {
    StunMessage msg;
    talk_base::ByteBuffer buf(p.bytes.data(), p.bytes.size());
    if (!p.payload && msg.Read(&buf) && msg.type() == STUN_BINDING_REQUEST)
      pings.push_back(std::make_pair(p.at, p.to));
  }
  return pings;
}

// The type and error code of the STUN message a port sent last.
std::pair<int, int> LastStunSent(const FakePort* port) {
  if (port->sent.empty()) return std::make_pair(0, 0);
  StunMessage msg;
  talk_base::ByteBuffer buf(port->sent.back().bytes.data(), port->sent.back().bytes.size());
  if (!msg.Read(&buf)) return std::make_pair(-1, 0);
  const StunErrorCodeAttribute* error = msg.GetErrorCode();
  return std::make_pair(msg.type(), error ? error->error_code() : 0);
}

std::string BindingRequest(const std::string& username) {
  StunMessage msg;
  msg.SetType(STUN_BINDING_REQUEST);
  msg.SetTransactionID("0123456789ab");
  StunByteStringAttribute* user = StunAttribute::CreateByteString(STUN_ATTR_USERNAME);
  user->CopyBytes(username.data(), static_cast<uint16>(username.size()));
  msg.AddAttribute(user);
  talk_base::ByteBuffer buf;
  msg.Write(&buf);
  return std::string(buf.Data(), buf.Length());
}

// One channel over fake ports on a virtual wire, on the test clock. The
// far side, where a test needs one, is a port peer on the same wire that
// answers every check.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest()
      : clock_(kStart),
        thread_(talk_base::Thread::Current()),
        wire_(thread_),
        net_a_("eth0", "eth0 a", talk_base::IPAddress(0x0A000001)),
        net_b_("eth1", "eth1 b", talk_base::IPAddress(0x0A000101)),
        net_far_("far0", "far0 far", talk_base::IPAddress(0x0A090001)),
        net_lo_("lo", "lo loopback", talk_base::IPAddress(0x7F000001)),
        allocator_([this](PortAllocatorSession* s) {
          std::vector<Port*> ports = MakeFakePorts(thread_, &wire_, specs_, s);
          if (tcp_factory_) {
            std::vector<Port*> tcp =
                testing::MakeTcpPorts(thread_, tcp_factory_.get(), {&net_lo_}, 1.5f);
            ports.insert(ports.end(), tcp.begin(), tcp.end());
          }
          return ports;
        }) {
    specs_ = {{"10.0.0.1", 5000, "udp", &net_a_, 1.0f}};
  }
  ~ChannelTest() override {
    channel_.reset();
    far_.clear();
    testing::RunDue(thread_);
  }

  // A fresh channel, connected and allowed to signal: the first
  // generation's ports are ready.
  void Start() {
    channel_.reset();
    log_.reset(new ChannelLog);
    channel_.reset(new ChannelUnderTest(&allocator_));
    log_->Watch(channel_.get());
    channel_->Connect();
    channel_->OnSignalingReady();
    testing::RunDue(thread_);
  }

  // Two routes that answer, on two networks so that neither prunes the
  // other: x, the better ranked and the best connection, and y.
  void StartTwoRoutes(Candidate* x, Candidate* y) {
    specs_ = {{"10.0.0.1", 5000, "udp", &net_a_, 1.0f}, {"10.0.1.1", 5000, "tcp", &net_b_, 0.5f}};
    Start();
    *x = Far("10.9.0.1", 7000, "udp");
    *y = Far("10.9.0.2", 7000, "tcp");
    channel_->OnCandidate(*x);
    channel_->OnCandidate(*y);
    ASSERT_TRUE(AdvanceUntil(
        [&] {
          return Conn(x->address())->write_state() == Connection::STATE_WRITABLE &&
                 Conn(y->address())->write_state() == Connection::STATE_WRITABLE;
        },
        2000));
    ASSERT_EQ(Conn(x->address()), channel_->best_connection());
  }

  // Port i of the newest generation.
  FakePort* port(size_t i) {
    return static_cast<FakePort*>(allocator_.sessions().back()->ports()[i]);
  }
  FakePortAllocatorSession* session() { return allocator_.sessions().back(); }

  // A far side at ip:port that answers checks; its candidate as signalled.
  Candidate Far(const std::string& ip, int port, const std::string& protocol = "udp") {
    FakePort* p = new FakePort(thread_, &net_far_, talk_base::SocketAddress(ip, port), protocol,
                               &wire_);
    p->set_preference(1.0f);
    far_.emplace_back(new PortPeer(p));
    Candidate c = far_.back()->candidate();
    c.set_name("tcp");
    return c;
  }

  void Advance(uint32 ms) { testing::AdvanceAndRun(thread_, &clock_, ms); }
  // Moves the clock in 10 ms steps until done() holds, at most `ms`.
  bool AdvanceUntil(const std::function<bool()>& done, uint32 ms) {
    for (uint32 t = 0; t < ms && !done(); t += 10) Advance(10);
    return done();
  }

  Connection* Conn(const talk_base::SocketAddress& remote) {
    for (Connection* c : channel_->connections())
      if (c->remote_candidate().address() == remote) return c;
    return nullptr;
  }

  talk_base::ScopedFakeClock clock_;
  talk_base::Thread* thread_;
  VirtualWire wire_;
  talk_base::Network net_a_;
  talk_base::Network net_b_;
  talk_base::Network net_far_;
  talk_base::Network net_lo_;
  // Set: every generation also gets a real TCP port on net_lo_ (after the
  // fake ones, with the preference the allocator gives TCP ports).
  std::unique_ptr<talk_base::BasicPacketSocketFactory> tcp_factory_;
  std::vector<PortSpec> specs_;
  TestPortAllocator allocator_;
  std::vector<std::unique_ptr<PortPeer> > far_;
  std::unique_ptr<ChannelLog> log_;
  std::unique_ptr<ChannelUnderTest> channel_;
};

// Sending needs a chosen writable connection; until then the caller is told
// to wait, not that the channel failed.
TEST_F(ChannelTest, SendBeforeWritableWouldBlock) {
  Start();
  EXPECT_EQ(-1, channel_->SendPacket("x", 1));
  EXPECT_EQ(EWOULDBLOCK, channel_->GetError());

  // A connection exists but has had no answer yet: still waiting.
  wire_.set_delay(30);
  channel_->OnCandidate(Far("10.9.0.1", 7000));
  ASSERT_EQ(1u, channel_->connections().size());
  EXPECT_FALSE(channel_->writable());
  EXPECT_EQ(-1, channel_->SendPacket("x", 1));
  EXPECT_EQ(EWOULDBLOCK, channel_->GetError());

  ASSERT_TRUE(AdvanceUntil([&] { return channel_->writable(); }, 1000));
  EXPECT_EQ(5, channel_->SendPacket("hello", 5));
  ASSERT_TRUE(AdvanceUntil([&] { return !far_[0]->received.empty(); }, 1000));
  EXPECT_EQ("hello", far_[0]->received[0]);
}

// The same candidate signalled twice pairs once; a preference change alone
// does not make it new. A different candidate at a known address is refused.
TEST_F(ChannelTest, DuplicateCandidatesPairOnce) {
  Start();
  talk_base::LogCapture log(talk_base::LS_INFO);
  Candidate c = Remote("10.9.0.1", 7000);
  channel_->OnCandidate(c);
  Candidate other_pref = c;
  other_pref.set_preference(0.25f);
  channel_->OnCandidate(other_pref);
  channel_->OnCandidate(c);
  EXPECT_EQ(1u, channel_->connections().size());
  EXPECT_EQ(1u, port(0)->created.size());
  EXPECT_EQ(1u, channel_->remote_candidates().size());
  EXPECT_NE(std::string::npos, log.text().find("Duplicate candidate: 10.9.0.1:7000"));

  Candidate changed = c;
  changed.set_username("SomeoneElse00001");
  channel_->OnCandidate(changed);
  EXPECT_EQ(1u, channel_->connections().size());
  EXPECT_EQ("FarSideUsername1", channel_->connections()[0]->remote_candidate().username());
  EXPECT_NE(std::string::npos, log.text().find("Attempt to change a remote candidate"));
}

// A peer that signals ten thousand candidates gets the first
// kMaxRemoteCandidates paired and the rest dropped without a sort each (one
// sort per remembered candidate, not one per candidate sent over a list
// that keeps growing), and a log line per thousand; a newer generation
// still gets through.
TEST_F(ChannelTest, CandidateFloodIsCapped) {
  Start();
  SortCounter counter(channel_.get());
  const int& sorts = counter.sorts;
  talk_base::LogCapture log(talk_base::LS_INFO);
  const int kFlood = 10000;
  for (int i = 0; i < kFlood; ++i) {
    std::string ip = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    channel_->OnCandidate(Remote(ip, 7000));
  }
  testing::RunDue(thread_);
  const size_t cap = P2PTransportChannel::kMaxRemoteCandidates;
  EXPECT_EQ(cap, channel_->remote_candidates().size());
  EXPECT_EQ(cap, channel_->connections().size());
  EXPECT_EQ(cap, port(0)->created.size());
  EXPECT_LE(sorts, static_cast<int>(P2PTransportChannel::kMaxRemoteCandidates) + 2);
  size_t drops = 0;
  for (size_t at = log.text().find("Dropping remote candidate"); at != std::string::npos;
       at = log.text().find("Dropping remote candidate", at + 1))
    ++drops;
  EXPECT_EQ(static_cast<size_t>((kFlood - cap + 999) / 1000), drops);
  EXPECT_NE(std::string::npos, log.text().find("Dropping remote candidate 10.9.0.65:7000"));

  // A known candidate is still a duplicate, not a drop.
  channel_->OnCandidate(Remote("10.9.0.1", 7000));
  EXPECT_EQ(cap, channel_->connections().size());

  channel_->OnCandidate(Remote("10.8.0.1", 7000, "udp", 1.0f, 1));
  testing::RunDue(thread_);
  ASSERT_EQ(1u, channel_->remote_candidates().size());
  EXPECT_EQ(talk_base::SocketAddress("10.8.0.1", 7000),
            channel_->remote_candidates()[0].address());
  EXPECT_EQ(cap + 1, channel_->connections().size());
}

// A peer's candidates message of ten thousand candidates reaches the channel
// through its transport as one batch: one sort for the whole message, the
// first kMaxRemoteCandidates paired, the rest dropped, nothing queued left
// behind, in bounded time. The sort is done with the batch, not queued
// behind a ping tick that is due at the same time: the first check goes to
// the best ranked pair although it was made last.
TEST_F(ChannelTest, CandidateMessageIsOneBatch) {
  P2PTransport transport(thread_, thread_, &allocator_);
  P2PTransportChannel* channel =
      static_cast<P2PTransportChannel*>(transport.CreateChannel("tcp", "content"));
  ASSERT_NE(nullptr, channel);
  transport.ConnectChannels();
  transport.OnSignalingReady();
  testing::RunDue(thread_);
  ASSERT_EQ(1u, allocator_.sessions().size());
  ASSERT_EQ(1u, session()->ports().size());
  const int tick = thread_->GetDelay();  // the ping timer's next tick
  ASSERT_GT(tick, 0);

  SortCounter counter(channel);

  const size_t cap = P2PTransportChannel::kMaxRemoteCandidates;
  const int kFlood = 10000;
  std::vector<Candidate> flood;
  for (int i = 0; i < kFlood; ++i) {
    std::string ip = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    flood.push_back(Remote(ip, 7000, "udp", static_cast<size_t>(i) == cap - 1 ? 1.0f : 0.5f));
  }
  const talk_base::SocketAddress best = flood[cap - 1].address();

  auto started = std::chrono::steady_clock::now();
  transport.OnRemoteCandidates(flood);
  // The message and the ping tick fall due together.
  clock_.AdvanceTime(tick);
  testing::RunDue(thread_);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_EQ(1, counter.sorts);
  EXPECT_EQ(cap, channel->remote_candidates().size());
  EXPECT_EQ(cap, channel->connections().size());
  EXPECT_EQ(cap, port(0)->created.size());
  EXPECT_EQ(0, testing::RunDue(thread_));
  // Tens of milliseconds; a sort per candidate over ten thousand growing
  // lists took half a minute.
  EXPECT_LT(seconds, 10.0);
  std::vector<std::pair<uint32, talk_base::SocketAddress> > pings = Pings(port(0));
  ASSERT_EQ(1u, pings.size());
  EXPECT_EQ(best, pings[0].second);
  EXPECT_EQ(best, channel->best_connection()->remote_candidate().address());

  transport.DestroyAllChannels();
}

// A newer remote generation makes the channel forget the older candidates
// (later ports no longer pair with them), while the connections already
// made from them stay.
TEST_F(ChannelTest, NewerGenerationForgetsOlderCandidates) {
  Start();
  talk_base::LogCapture log(talk_base::LS_INFO);
  channel_->OnCandidate(Remote("10.9.0.1", 7000, "udp", 1.0f, 0));
  channel_->OnCandidate(Remote("10.9.0.2", 7000, "udp", 1.0f, 1));
  ASSERT_EQ(1u, channel_->remote_candidates().size());
  EXPECT_EQ(1u, channel_->remote_candidates()[0].generation());
  EXPECT_NE(std::string::npos,
            log.text().find("Pruning candidate from old generation: 10.9.0.1:7000"));
  EXPECT_EQ(2u, channel_->connections().size());

  // No answer anywhere: a later generation comes (20 s after the last
  // connection timed out) and its port pairs with the remembered candidate
  // only.
  ASSERT_TRUE(AdvanceUntil([&] { return log_->signal_requests == 2; }, 60000));
  channel_->OnSignalingReady();
  ASSERT_EQ(2u, allocator_.sessions().size());
  EXPECT_EQ(1u, session()->generation());
  ASSERT_EQ(1u, port(0)->created.size());
  EXPECT_EQ(talk_base::SocketAddress("10.9.0.2", 7000), port(0)->created[0].first);
  EXPECT_EQ(Port::ORIGIN_MESSAGE, port(0)->created[0].second);
}

struct RankCase {
  const char* what;
  // Connection a: port preference, remote preference, remote generation,
  // write state, rtt; likewise b. a is made first.
  float local_a, remote_a;
  uint32 gen_a;
  Connection::WriteState state_a;
  uint32 rtt_a;
  float local_b, remote_b;
  uint32 gen_b;
  Connection::WriteState state_b;
  uint32 rtt_b;
  bool a_first;
};

const Connection::WriteState W = Connection::STATE_WRITABLE;
const Connection::WriteState C = Connection::STATE_WRITE_CONNECT;
const Connection::WriteState T = Connection::STATE_WRITE_TIMEOUT;

// The sort order: write state, then the candidates' preference product,
// then the generation sum, then the round-trip time, else as before.
TEST_F(ChannelTest, SortOrderTable) {
  const RankCase cases[] = {
      {"writable before connecting", 1, 1, 0, C, 100, 1, 1, 0, W, 100, false},
      {"connecting before timed out", 1, 1, 0, T, 100, 1, 1, 0, C, 100, false},
      {"write state beats preference", 0.1f, 0.1f, 0, W, 900, 1, 1, 0, C, 10, true},
      {"higher product", 1, 0.5f, 0, C, 100, 1, 0.9f, 0, C, 100, false},
      {"product from either side", 0.9f, 1, 0, C, 100, 1, 0.5f, 0, C, 100, true},
      {"product beats generation", 1, 0.9f, 0, C, 100, 1, 0.8f, 1, C, 100, true},
      {"equal product: higher generation", 0.5f, 0.8f, 0, C, 100, 0.8f, 0.5f, 1, C, 100, false},
      {"equal rank: lower rtt", 1, 1, 0, C, 200, 1, 1, 0, C, 100, false},
      {"generation beats rtt", 1, 1, 1, C, 900, 1, 1, 0, C, 10, true},
      {"all equal: stays first", 1, 1, 0, C, 100, 1, 1, 0, C, 100, true},
  };
  for (const RankCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Two ports on two networks, so that no connection prunes the other.
    specs_ = {{"10.0.0.1", 5000, "udp", &net_a_, c.local_a},
              {"10.0.1.1", 5000, "tcp", &net_b_, c.local_b}};
    Start();
    Candidate x = Remote("10.9.0.1", 7000, "udp", c.remote_a, c.gen_a);
    Candidate y = Remote("10.9.0.2", 7000, "tcp", c.remote_b, c.gen_b);
    channel_->OnCandidate(x);
    channel_->OnCandidate(y);
    auto* a = static_cast<FakeConnection*>(Conn(x.address()));
    auto* b = static_cast<FakeConnection*>(Conn(y.address()));
    ASSERT_TRUE(a && b);
    a->set_rtt(c.rtt_a);
    b->set_rtt(c.rtt_b);
    a->set_write_state(c.state_a);
    b->set_write_state(c.state_b);
    testing::RunDue(thread_);
    // Signalling a known candidate again sorts now, at the rtts set above.
    channel_->OnCandidate(x);
    EXPECT_EQ(c.a_first ? a : b, channel_->connections()[0]);
    EXPECT_EQ(c.a_first ? a : b, channel_->best_connection());
  }
}

// The generation sum counts the local port's generation too: after losing
// its path the channel pairs a new generation's port with the remembered
// candidate, and that pair ranks above the old one whatever their rtts.
TEST_F(ChannelTest, NewerPortGenerationRanksFirst) {
  Start();
  Candidate x = Remote("10.9.0.1", 7000);
  channel_->OnCandidate(x);
  Connection* old_pair = Conn(x.address());
  old_pair->set_write_state(Connection::STATE_WRITABLE);
  testing::RunDue(thread_);
  ASSERT_TRUE(channel_->writable());
  // Writable lost while the pair still tries: a new generation at once.
  old_pair->set_write_state(Connection::STATE_WRITE_CONNECT);
  testing::RunDue(thread_);
  EXPECT_EQ(2, log_->signal_requests);
  channel_->OnSignalingReady();
  ASSERT_EQ(2u, channel_->connections().size());

  auto* old_conn = static_cast<FakeConnection*>(old_pair);
  auto* new_conn = static_cast<FakeConnection*>(port(0)->GetConnection(x.address()));
  ASSERT_NE(nullptr, new_conn);
  EXPECT_EQ(1u, new_conn->port()->generation());
  old_conn->set_rtt(10);
  new_conn->set_rtt(900);
  channel_->OnCandidate(x);
  EXPECT_EQ(new_conn, channel_->connections()[0]);
}

// Among equally ranked connections the channel moves to a new first one
// unless it is more than 10 ms slower; rank differences decide outright.
TEST_F(ChannelTest, ShouldSwitchTable) {
  specs_ = {{"10.0.0.1", 5000, "udp", &net_a_, 1.0f}, {"10.0.1.1", 5000, "tcp", &net_b_, 1.0f}};
  Start();
  channel_->OnCandidate(Remote("10.9.0.1", 7000, "udp"));
  channel_->OnCandidate(Remote("10.9.0.2", 7000, "tcp"));
  auto* current = static_cast<FakeConnection*>(Conn(talk_base::SocketAddress("10.9.0.1", 7000)));
  auto* next = static_cast<FakeConnection*>(Conn(talk_base::SocketAddress("10.9.0.2", 7000)));
  ASSERT_TRUE(current && next);
  current->set_rtt(100);

  struct Case {
    uint32 next_rtt;
    bool expected;
  } cases[] = {{50, true}, {100, true}, {110, true}, {111, false}, {3000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next_rtt);
    next->set_rtt(c.next_rtt);
    EXPECT_EQ(c.expected, channel_->ShouldSwitch(current, next));
  }

  EXPECT_FALSE(channel_->ShouldSwitch(current, current));
  EXPECT_TRUE(channel_->ShouldSwitch(nullptr, next));
  EXPECT_TRUE(channel_->ShouldSwitch(current, nullptr));
  // A better write state wins whatever the rtt.
  next->set_rtt(2000);
  next->set_write_state(Connection::STATE_WRITABLE);
  EXPECT_TRUE(channel_->ShouldSwitch(current, next));
  EXPECT_FALSE(channel_->ShouldSwitch(next, current));
}

// One ping per tick: every 48 ms while looking for a path, taking the
// connections in turn; every 480 ms once writable, the best one at least
// every 900 ms and the others in the ticks between.
TEST_F(ChannelTest, PingTiming) {
  specs_ = {{"10.0.0.1", 5000, "udp", &net_a_, 1.0f}, {"10.0.1.1", 5000, "tcp", &net_b_, 0.5f}};
  Start();
  Candidate x = Far("10.9.0.1", 7000, "udp");
  Candidate y = Far("10.9.0.2", 7000, "tcp");
  // No answers yet.
  wire_.Cut(port(0)->address(), x.address());
  wire_.Cut(port(1)->address(), y.address());
  channel_->OnCandidate(x);
  channel_->OnCandidate(y);
  testing::RunDue(thread_);
  port(0)->sent.clear();
  port(1)->sent.clear();

  Advance(480);
  std::vector<std::pair<uint32, talk_base::SocketAddress> > pings = Pings(port(0));
  std::vector<std::pair<uint32, talk_base::SocketAddress> > more = Pings(port(1));
  pings.insert(pings.end(), more.begin(), more.end());
  std::sort(pings.begin(), pings.end());
  ASSERT_EQ(10u, pings.size());
  for (size_t i = 1; i < pings.size(); ++i) {
    EXPECT_EQ(48u, pings[i].first - pings[i - 1].first) << i;
    EXPECT_NE(pings[i].second, pings[i - 1].second) << "taken in turn, " << i;
  }

  wire_.Mend(port(0)->address(), x.address());
  wire_.Mend(port(1)->address(), y.address());
  ASSERT_TRUE(AdvanceUntil(
      [&] {
        return Conn(x.address())->write_state() == Connection::STATE_WRITABLE &&
               Conn(y.address())->write_state() == Connection::STATE_WRITABLE;
      },
      2000));
  ASSERT_TRUE(channel_->writable());
  Connection* best = channel_->best_connection();
  ASSERT_EQ(Conn(x.address()), best);
  Advance(1000);
  port(0)->sent.clear();
  port(1)->sent.clear();

  Advance(4800);
  std::vector<std::pair<uint32, talk_base::SocketAddress> > best_pings = Pings(port(0));
  std::vector<std::pair<uint32, talk_base::SocketAddress> > other_pings = Pings(port(1));
  pings = best_pings;
  pings.insert(pings.end(), other_pings.begin(), other_pings.end());
  std::sort(pings.begin(), pings.end());
  ASSERT_EQ(10u, pings.size());
  for (size_t i = 1; i < pings.size(); ++i)
    EXPECT_EQ(480u, pings[i].first - pings[i - 1].first) << i;
  ASSERT_GE(best_pings.size(), 2u);
  for (size_t i = 1; i < best_pings.size(); ++i) {
    EXPECT_GE(best_pings[i].first - best_pings[i - 1].first, 900u) << i;
    EXPECT_LE(best_pings[i].first - best_pings[i - 1].first, 960u) << i;
  }
  EXPECT_FALSE(other_pings.empty());
  EXPECT_TRUE(channel_->writable());
}

// The best connection answering again after seconds of silence, while the
// channel stayed writable and kept its route, is an outage's end that no
// state change shows: the channel says so, once. Another connection's
// silence, or a prompt answer, says nothing.
TEST_F(ChannelTest, BestRouteAnsweringAfterSilenceIsRestored) {
  Candidate x, y;
  ASSERT_NO_FATAL_FAILURE(StartTwoRoutes(&x, &y));
  Connection* best = channel_->best_connection();
  Advance(3000);
  EXPECT_EQ(0, log_->restored);

  // The other connection's path goes for 3 s and comes back.
  wire_.Cut(port(1)->address(), y.address());
  Advance(3000);
  wire_.Mend(port(1)->address(), y.address());
  Advance(3000);
  EXPECT_EQ(0, log_->restored);

  // The best one's path goes for 3 s: too short for it to lose writability.
  const size_t routes = log_->routes.size();
  wire_.Cut(port(0)->address(), x.address());
  Advance(3000);
  ASSERT_EQ(best, channel_->best_connection());
  ASSERT_EQ(Connection::STATE_WRITABLE, best->write_state());
  wire_.Mend(port(0)->address(), x.address());
  ASSERT_TRUE(AdvanceUntil([&] { return log_->restored > 0; }, 2000));
  Advance(3000);
  EXPECT_EQ(1, log_->restored);
  EXPECT_EQ(routes, log_->routes.size());
  EXPECT_TRUE(channel_->writable());
}

// The best connection stops answering while another one still does: the
// channel moves its route there and stays writable, so no writable change
// tells the stream above that what went out on the old route is lost (it
// would wait out its backed-off time-out); the channel says so, once.
// Moving back to the better route once it answers again loses nothing and
// says nothing. Nor does a move onto a route that went silent with the old
// one and only still looks writable: the stream would restart its
// time-outs and spend its sends on a dead route.
TEST_F(ChannelTest, MoveOffASilentRouteIsRestored) {
  for (bool other_cut : {false, true}) {
    SCOPED_TRACE(other_cut ? "both routes cut" : "the best route cut");
    Candidate x, y;
    ASSERT_NO_FATAL_FAILURE(StartTwoRoutes(&x, &y));
    Advance(3000);
    const size_t routes = log_->routes.size();
    const int writable_changes = log_->writable_changes;

    wire_.Cut(port(0)->address(), x.address());
    if (other_cut) wire_.Cut(port(1)->address(), y.address());
    ASSERT_TRUE(AdvanceUntil([&] { return channel_->best_connection() == Conn(y.address()); },
                             15000));
    EXPECT_EQ(other_cut ? 0 : 1, log_->restored);
    EXPECT_EQ(routes + 1, log_->routes.size());
    if (other_cut) continue;
    Advance(3000);
    EXPECT_EQ(1, log_->restored);

    wire_.Mend(port(0)->address(), x.address());
    ASSERT_TRUE(AdvanceUntil([&] { return channel_->best_connection() == Conn(x.address()); },
                             10000));
    Advance(3000);
    EXPECT_EQ(1, log_->restored);
    EXPECT_EQ(routes + 2, log_->routes.size());
    EXPECT_EQ(writable_changes, log_->writable_changes) << "the channel stayed writable";
    EXPECT_TRUE(channel_->writable());
  }
}

// Reallocation: with nothing to talk to, one new generation every 20 s and
// no sort moves that timer; once writable, gathering stops and no new
// generation comes; losing the last writable connection while another
// still tries starts one at once; losing every connection schedules one 20
// s later, once.
TEST_F(ChannelTest, ReallocationFollowsWritability) {
  Start();
  EXPECT_EQ(1, log_->signal_requests);
  ASSERT_EQ(1u, allocator_.sessions().size());
  Advance(5000);
  // A candidate no port can pair with: a sort with no connection at all.
  channel_->OnCandidate(Remote("10.9.0.9", 7000, "tcp"));
  EXPECT_TRUE(channel_->connections().empty());
  EXPECT_TRUE(session()->IsGettingAllPorts()) << "a remembered candidate gathers all ports";
  Advance(14999);
  EXPECT_EQ(1, log_->signal_requests);
  Advance(1);
  EXPECT_EQ(2, log_->signal_requests);
  channel_->OnSignalingReady();
  ASSERT_EQ(2u, allocator_.sessions().size());
  EXPECT_TRUE(session()->IsGettingAllPorts());

  // Writable: gathering stops everywhere, no new generation follows.
  Candidate x = Far("10.9.0.1", 7000);
  channel_->OnCandidate(x);
  ASSERT_TRUE(AdvanceUntil([&] { return channel_->writable(); }, 1000));
  for (FakePortAllocatorSession* s : allocator_.sessions()) EXPECT_FALSE(s->IsGettingAllPorts());
  Advance(45000);
  EXPECT_EQ(2, log_->signal_requests);
  EXPECT_TRUE(channel_->writable());

  // A second connection that only tries; the writable one stops answering
  // for good: a new generation at once.
  Connection* good = Conn(x.address());
  channel_->OnCandidate(Remote("10.9.0.8", 7000));
  wire_.Cut(port(0)->address(), x.address());
  ASSERT_TRUE(AdvanceUntil([&] { return !channel_->writable(); }, 10000));
  EXPECT_EQ(Connection::STATE_WRITE_CONNECT, good->write_state());
  EXPECT_EQ(3, log_->signal_requests);
}

// A TCP connect refused at once (no route, as while the computer's own
// network is down) leaves a connection that can never carry a packet. It
// goes at once, unpinged, and never becomes the channel's route: neither
// beside a working path, nor when that path stops answering and a new
// generation's TCP port, which outranks the path's pairs, tries the
// candidate again. Meanwhile sends wait (EWOULDBLOCK) instead of failing,
// and the path carries the data again once it answers.
TEST_F(ChannelTest, FailedTcpConnectNeverBecomesBest) {
  // Real TCP sockets in a network of the test's own, whose only route is its
  // loopback: a connect anywhere else is refused at once and nothing leaves
  // the machine (without one the connect could, so the test does not run).
  if (!rktest::EnterOwnNetwork()) GTEST_SKIP() << "needs a network of its own";
  tcp_factory_.reset(new talk_base::BasicPacketSocketFactory(thread_->socketserver()));
  Start();
  ASSERT_EQ(2u, session()->ports().size()) << "a fake UDP port and a real TCP port";
  talk_base::LogCapture log(talk_base::LS_INFO);

  Candidate x = Far("10.9.0.1", 7000);
  channel_->OnCandidate(x);
  ASSERT_TRUE(AdvanceUntil([&] { return channel_->writable(); }, 1000));
  ASSERT_EQ(Conn(x.address()), channel_->best_connection());

  // The far side's TCP candidate, where no route leads (TEST-NET-1).
  const talk_base::SocketAddress unreachable("192.0.2.1", 7000);
  channel_->OnCandidate(Remote(unreachable.ipaddr().ToString(), unreachable.port(), "tcp"));
  const std::string refused = "Failed to create connection to " + unreachable.ToString();
  ASSERT_NE(std::string::npos, log.text().find(refused)) << "the connect was refused at once";
  testing::RunDue(thread_);
  EXPECT_EQ(nullptr, Conn(unreachable)) << "a connection without a socket stays";

  // Whatever happens next: the failed connection is never the route, and a
  // send is told to wait, not that the channel broke. The first breach is
  // kept for the report.
  int checks = 0;
  int breaches = 0;
  std::string first_breach;
  auto never_failed_route = [&] {
    ++checks;
    std::string breach;
    Connection* best = channel_->best_connection();
    if (best && best->remote_candidate().address() == unreachable)
      breach = "route " + best->ToString();
    if (!channel_->writable()) {
      int sent = channel_->SendPacket("x", 1);
      if (sent != -1 || channel_->GetError() != EWOULDBLOCK)
        breach += " send " + std::to_string(sent) + " error " +
                  std::to_string(channel_->GetError());
    }
    if (!breach.empty() && breaches++ == 0) first_breach = breach;
    return false;
  };
  never_failed_route();

  // The path stops answering, also from the next generation's UDP port.
  const talk_base::SocketAddress udp0("10.0.0.1", 5000), udp1("10.0.0.1", 5100);
  ASSERT_EQ(udp0, port(0)->address());
  wire_.Cut(udp0, x.address());
  wire_.Cut(udp1, x.address());
  ASSERT_TRUE(AdvanceUntil([&] { return !channel_->writable(); }, 10000));
  ASSERT_EQ(2, log_->signal_requests) << "a new generation at once";
  channel_->OnSignalingReady();
  ASSERT_EQ(2u, session()->ports().size());
  EXPECT_EQ(1u, session()->generation());
  EXPECT_EQ(udp1, port(0)->address());
  never_failed_route();
  AdvanceUntil(never_failed_route, 3000);
  EXPECT_NE(std::string::npos, log.text().find(refused, log.text().find(refused) + 1))
      << "the new generation's TCP port tried again";
  EXPECT_EQ(0, breaches) << "first: " << first_breach;
  EXPECT_EQ(nullptr, Conn(unreachable));
  for (const Candidate& route : log_->routes) EXPECT_NE(unreachable, route.address());
  EXPECT_EQ(std::string::npos, log.text().find("Attempted to send to an unknown destination"))
      << "a connection without a socket was pinged";

  // The path answers again: writable over it, and the data goes through.
  wire_.Mend(udp0, x.address());
  wire_.Mend(udp1, x.address());
  ASSERT_TRUE(AdvanceUntil([&] { return channel_->writable(); }, 3000));
  ASSERT_NE(nullptr, channel_->best_connection());
  EXPECT_EQ(x.address(), channel_->best_connection()->remote_candidate().address());
  far_[0]->received.clear();
  EXPECT_EQ(4, channel_->SendPacket("back", 4));
  ASSERT_TRUE(AdvanceUntil([&] { return !far_[0]->received.empty(); }, 100));
  EXPECT_EQ("back", far_[0]->received[0]);
  EXPECT_GT(checks, 100);
}

// Losing every connection: a new generation 20 s later, however many sorts
// happen in between.
TEST_F(ChannelTest, AllTimedOutReallocatesOnce) {
  Start();
  Candidate x = Far("10.9.0.1", 7000);
  channel_->OnCandidate(x);
  ASSERT_TRUE(AdvanceUntil([&] { return channel_->writable(); }, 1000));
  EXPECT_EQ(1, log_->signal_requests);
  Conn(x.address())->set_write_state(Connection::STATE_WRITE_TIMEOUT);
  testing::RunDue(thread_);
  EXPECT_FALSE(channel_->writable());
  Advance(10000);
  channel_->OnCandidate(Remote("10.9.0.9", 7000, "tcp"));
  Advance(9999);
  EXPECT_EQ(1, log_->signal_requests);
  Advance(1);
  EXPECT_EQ(2, log_->signal_requests);
}

// A writable best connection prunes the connections of its network that
// cannot beat it (lower product, or equal with no higher generation sum);
// connections of other networks and better-ranked ones keep trying.
TEST_F(ChannelTest, PruningOnTheBestConnectionsNetwork) {
  specs_ = {{"10.0.0.1", 5000, "udp", &net_a_, 1.0f}, {"10.0.1.1", 5000, "tcp", &net_b_, 0.1f}};
  Start();
  Candidate best = Remote("10.9.0.1", 7000, "udp", 0.8f, 0);
  struct Case {
    const char* what;
    Candidate remote;
    bool pruned;
  } cases[] = {
      {"lower product", Remote("10.9.0.2", 7000, "udp", 0.5f, 0), true},
      {"equal product, equal generation", Remote("10.9.0.3", 7000, "udp", 0.8f, 0), true},
      {"higher product", Remote("10.9.0.4", 7000, "udp", 0.9f, 0), false},
      {"other network", Remote("10.9.0.5", 7000, "tcp", 0.1f, 0), false},
  };
  channel_->OnCandidate(best);
  for (const Case& c : cases) {
    channel_->OnCandidate(c.remote);
    // Readable, so that a pruned connection stays to be looked at (one
    // timed out both ways deletes itself).
    Conn(c.remote.address())->ReceivedPing();
  }
  Connection* best_conn = Conn(best.address());
  best_conn->set_write_state(Connection::STATE_WRITABLE);
  testing::RunDue(thread_);
  ASSERT_EQ(best_conn, channel_->best_connection());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(nullptr, Conn(c.remote.address()));
    EXPECT_EQ(c.pruned, Conn(c.remote.address())->pruned());
  }
  EXPECT_FALSE(best_conn->pruned());

  // A newer remote generation at the same product is not pruned.
  Candidate newer = Remote("10.9.0.6", 7000, "udp", 0.8f, 1);
  channel_->OnCandidate(newer);
  testing::RunDue(thread_);
  EXPECT_FALSE(Conn(newer.address())->pruned());
}

// A check from an address nobody signalled: a known username pairs the
// sender on every port of the newest generation (readable on the receiving
// one) and is answered; an unknown one gets 430 from a plain port and
// nothing from a shared one.
TEST_F(ChannelTest, ChecksFromUnknownAddresses) {
  specs_ = {{"10.0.0.1", 5000, "udp", &net_a_, 1.0f}, {"10.0.1.1", 5000, "udp", &net_b_, 1.0f}};
  Start();
  channel_->OnCandidate(Remote("10.9.0.1", 7000));
  port(0)->sent.clear();
  port(0)->created.clear();
  port(1)->created.clear();

  const talk_base::SocketAddress mapped("198.51.100.7", 40000);
  std::string known = BindingRequest(port(0)->username_fragment() + "FarSideUsername1");
  port(0)->Deliver(known.data(), known.size(), mapped);
  ASSERT_EQ(1u, port(0)->created.size());
  EXPECT_EQ(mapped, port(0)->created[0].first);
  EXPECT_EQ(Port::ORIGIN_THIS_PORT, port(0)->created[0].second);
  ASSERT_EQ(1u, port(1)->created.size());
  EXPECT_EQ(Port::ORIGIN_OTHER_PORT, port(1)->created[0].second);
  EXPECT_EQ(STUN_BINDING_RESPONSE, LastStunSent(port(0)).first);
  EXPECT_EQ(mapped, port(0)->sent.back().to);
  EXPECT_EQ(Connection::STATE_READABLE, port(0)->GetConnection(mapped)->read_state());
  // The check shows the sender alive: its pairs on the other ports may take
  // its data at once too.
  EXPECT_EQ(Connection::STATE_READABLE, port(1)->GetConnection(mapped)->read_state());
  EXPECT_TRUE(channel_->readable());

  const talk_base::SocketAddress stranger("198.51.100.8", 40000);
  std::string unknown = BindingRequest(port(0)->username_fragment() + "NobodyWeKnow0001");
  port(0)->Deliver(unknown.data(), unknown.size(), stranger);
  EXPECT_EQ(std::make_pair(int(STUN_BINDING_ERROR_RESPONSE), 430), LastStunSent(port(0)));
  EXPECT_EQ(stranger, port(0)->sent.back().to);
  EXPECT_EQ(nullptr, port(0)->GetConnection(stranger));

  // Shared port: another channel may know the sender; the message stays
  // with the caller.
  size_t sent_before = port(0)->sent.size();
  StunMessage* msg = new StunMessage;
  talk_base::ByteBuffer buf(unknown.data(), unknown.size());
  ASSERT_TRUE(msg->Read(&buf));
  port(0)->SignalUnknownAddress(port(0), stranger, msg, "NobodyWeKnow0001", true);
  EXPECT_EQ(sent_before, port(0)->sent.size());
  delete msg;
}

// Options reach every port of the newest generation now and every port that
// becomes ready later; a repeated value calls no port; a refusing port only
// logs.
TEST_F(ChannelTest, OptionsReachPorts) {
  channel_.reset(new ChannelUnderTest(&allocator_));
  EXPECT_EQ(0, channel_->SetOption(talk_base::Socket::OPT_RCVBUF, 65536));
  channel_->Connect();
  channel_->OnSignalingReady();
  ASSERT_EQ(1u, port(0)->options.size());
  EXPECT_EQ(std::make_pair(talk_base::Socket::OPT_RCVBUF, 65536), port(0)->options[0]);

  EXPECT_EQ(0, channel_->SetOption(talk_base::Socket::OPT_RCVBUF, 65536));
  EXPECT_EQ(1u, port(0)->options.size());

  talk_base::LogCapture log(talk_base::LS_WARNING);
  port(0)->option_result = -1;
  EXPECT_EQ(0, channel_->SetOption(talk_base::Socket::OPT_SNDBUF, 9));
  ASSERT_EQ(2u, port(0)->options.size());
  EXPECT_NE(std::string::npos, log.text().find("SetOption(2, 9) failed: 4242"));
}

// Reset forgets sessions, ports, connections and remote candidates and
// drops the channel's state; the timers that keep running touch none of
// what went, and a new generation starts only when asked for again.
TEST_F(ChannelTest, ResetStartsOver) {
  Candidate x = Far("10.9.0.1", 7000);
  Start();
  channel_->OnCandidate(x);
  ASSERT_TRUE(AdvanceUntil([&] { return channel_->writable(); }, 1000));
  far_[0]->accepted->Ping(talk_base::Time());
  ASSERT_TRUE(AdvanceUntil([&] { return channel_->readable(); }, 1000));

  channel_->Reset();
  EXPECT_FALSE(channel_->writable());
  EXPECT_FALSE(channel_->readable());
  EXPECT_TRUE(channel_->connections().empty());
  EXPECT_TRUE(channel_->remote_candidates().empty());
  EXPECT_TRUE(allocator_.sessions().empty());
  EXPECT_EQ(nullptr, channel_->best_connection());
  EXPECT_EQ(-1, channel_->SendPacket("x", 1));
  EXPECT_EQ(EWOULDBLOCK, channel_->GetError());

  // No transport asked to connect: no allocation, and a stray permission
  // to signal makes no session.
  int requests = log_->signal_requests;
  channel_->OnSignalingReady();
  Advance(60000);
  EXPECT_TRUE(allocator_.sessions().empty());
  EXPECT_EQ(requests, log_->signal_requests);

  channel_->Connect();
  channel_->OnSignalingReady();
  ASSERT_EQ(1u, allocator_.sessions().size());
  EXPECT_EQ(0u, session()->generation());
  // A far side that never met the forgotten port (the first one would turn
  // down checks with the new port's username at the old address).
  channel_->OnCandidate(Far("10.9.0.2", 7000));
  EXPECT_TRUE(AdvanceUntil([&] { return channel_->writable(); }, 1000));
}

// Two channels on fake ports with two networks each: both paths work, the
// preferred one carries the data; when it stops answering, each side moves
// to the remaining path and the data keeps flowing.
TEST_F(ChannelTest, BestConnectionFailsOver) {
  std::vector<PortSpec> left_specs = {{"10.0.0.1", 5000, "udp", &net_a_, 1.0f},
                                      {"10.0.1.1", 5000, "udp", &net_b_, 0.5f}};
  std::vector<PortSpec> right_specs = {{"10.0.2.1", 5000, "udp", &net_a_, 1.0f},
                                       {"10.0.3.1", 5000, "udp", &net_b_, 0.5f}};
  TestPortAllocator left_alloc(
      [&](PortAllocatorSession* s) { return MakeFakePorts(thread_, &wire_, left_specs, s); });
  TestPortAllocator right_alloc(
      [&](PortAllocatorSession* s) { return MakeFakePorts(thread_, &wire_, right_specs, s); });
  ChannelUnderTest left(&left_alloc);
  ChannelUnderTest right(&right_alloc);
  ChannelLog left_log, right_log;
  left_log.Watch(&left);
  right_log.Watch(&right);
  wire_.set_delay(5);
  left.Connect();
  right.Connect();
  left.OnSignalingReady();
  right.OnSignalingReady();
  for (const Candidate& c : left_log.local) right.OnCandidate(c);
  for (const Candidate& c : right_log.local) left.OnCandidate(c);
  ASSERT_EQ(4u, left.connections().size());

  ASSERT_TRUE(AdvanceUntil([&] { return left.writable() && right.writable(); }, 3000));
  ASSERT_TRUE(AdvanceUntil([&] { return left.readable() && right.readable(); }, 3000));
  const talk_base::SocketAddress left_a("10.0.0.1", 5000), right_a("10.0.2.1", 5000);
  EXPECT_EQ(4, left.SendPacket("ping", 4));
  EXPECT_EQ(4, right.SendPacket("pong", 4));
  ASSERT_TRUE(AdvanceUntil(
      [&] { return !left_log.received.empty() && !right_log.received.empty(); }, 100));

  // Whether a channel's best connection runs between the two addresses.
  auto best_is = [](ChannelUnderTest& ch, const talk_base::SocketAddress& local,
                    const talk_base::SocketAddress& remote) {
    Connection* best = ch.best_connection();
    return best && best->local_candidate().address() == local &&
           best->remote_candidate().address() == remote;
  };
  ASSERT_TRUE(best_is(left, left_a, right_a));
  ASSERT_TRUE(best_is(right, right_a, left_a));

  wire_.Cut(left_a, right_a);
  ASSERT_TRUE(AdvanceUntil(
      [&] {
        return left.best_connection() && !best_is(left, left_a, right_a) &&
               right.best_connection() && !best_is(right, right_a, left_a);
      },
      20000));
  EXPECT_TRUE(left.writable());
  EXPECT_TRUE(right.writable());
  EXPECT_EQ(left.best_connection()->remote_candidate().address(),
            left_log.routes.back().address());
  // The remaining path with the higher preference product: one end on the
  // preferred network.
  float product = left.best_connection()->local_candidate().preference() *
                  left.best_connection()->remote_candidate().preference();
  EXPECT_FLOAT_EQ(0.5f, product);

  left_log.received.clear();
  right_log.received.clear();
  EXPECT_EQ(5, left.SendPacket("again", 5));
  EXPECT_EQ(4, right.SendPacket("back", 4));
  ASSERT_TRUE(AdvanceUntil(
      [&] { return !left_log.received.empty() && !right_log.received.empty(); }, 100));
  EXPECT_EQ("back", left_log.received[0]);
  EXPECT_EQ("again", right_log.received[0]);
}

// Two P2P transports in one process, real sockets on loopback, candidates
// passed by the test: their channels become writable and readable and carry
// packets both ways, over UDP and over TCP.
class LoopbackSide : public sigslot::has_slots<> {
 public:
  LoopbackSide(talk_base::Thread* thread, talk_base::PacketSocketFactory* factory,
               talk_base::Network* network, bool tcp)
      : allocator_([=](PortAllocatorSession*) {
          std::vector<talk_base::Network*> nets = {network};
          return tcp ? testing::MakeTcpPorts(thread, factory, nets, 1.0f)
                     : testing::MakeUdpPorts(thread, factory, nets, 1.0f);
        }),
        transport_(thread, thread, &allocator_) {
    transport_.set_allow_local_ips(true);
    transport_.SignalRequestSignaling.connect(this, &LoopbackSide::OnRequestSignaling);
    channel_ = transport_.CreateChannel("tcp", "http://www.google.com/session/phone");
    if (channel_) {
      channel_->set_session_id("sid-loopback");
      channel_->SignalReadPacket.connect(this, &LoopbackSide::OnReadPacket);
    }
  }

  void SendCandidatesTo(LoopbackSide* peer) {
    peer_ = peer;
    transport_.SignalCandidatesReady.connect(this, &LoopbackSide::OnCandidatesReady);
  }

  TransportChannelImpl* channel() { return channel_; }
  P2PTransport* transport() { return &transport_; }
  std::vector<std::string> received;
  std::vector<std::string> rejected;

 private:
  void OnRequestSignaling(Transport*) { transport_.OnSignalingReady(); }
  void OnCandidatesReady(Transport*, const std::vector<Candidate>& candidates) {
    std::vector<Candidate> good;
    for (const Candidate& c : candidates) {
      ParseError error;
      if (peer_->transport_.VerifyCandidate(c, &error))
        good.push_back(c);
      else
        rejected.push_back(error.text);
    }
    peer_->transport_.OnRemoteCandidates(good);
  }
  void OnReadPacket(TransportChannel*, const char* data, size_t size) {
    received.push_back(std::string(data, size));
  }

  TestPortAllocator allocator_;
  P2PTransport transport_;
  TransportChannelImpl* channel_ = nullptr;
  LoopbackSide* peer_ = nullptr;
};

TEST(P2PTransportChannelLoopback, TwoChannelsExchangePackets) {
  talk_base::ScopedFakeClock clock(kStart);
  talk_base::Thread* thread = talk_base::Thread::Current();
  talk_base::BasicPacketSocketFactory factory(thread->socketserver());
  talk_base::Network lo("lo", "lo loopback", talk_base::IPAddress(0x7F000001));
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    LoopbackSide a(thread, &factory, &lo, tcp);
    LoopbackSide b(thread, &factory, &lo, tcp);
    ASSERT_NE(nullptr, a.channel());
    ASSERT_NE(nullptr, a.channel()->GetP2PChannel()) << "the transport makes the real channel";
    a.SendCandidatesTo(&b);
    b.SendCandidatesTo(&a);
    a.transport()->ConnectChannels();
    b.transport()->ConnectChannels();

    // The clock moves the ping timers; the real sockets get a short wait
    // per round.
    auto pump_until = [&](const std::function<bool()>& done) {
      for (int i = 0; i < 3000 && !done(); ++i) {
        testing::AdvanceAndRun(thread, &clock, 10);
        thread->socketserver()->Wait(1, true);
      }
      testing::RunDue(thread);
      return done();
    };
    ASSERT_TRUE(pump_until([&] {
      return a.channel()->writable() && b.channel()->writable() && a.channel()->readable() &&
             b.channel()->readable() && a.transport()->writable() && b.transport()->writable();
    }));
    EXPECT_TRUE(a.rejected.empty());
    EXPECT_EQ(tcp ? "tcp" : "udp", a.channel()
                                       ->GetP2PChannel()
                                       ->best_connection()
                                       ->remote_candidate()
                                       .protocol());

    std::string big(1200, 'z');
    for (int i = 0; i < 20; ++i) {
      std::string msg = "a" + std::to_string(i);
      ASSERT_EQ(static_cast<int>(msg.size()), a.channel()->SendPacket(msg.data(), msg.size()));
    }
    ASSERT_EQ(1200, b.channel()->SendPacket(big.data(), big.size()));
    ASSERT_TRUE(pump_until([&] { return b.received.size() >= 20 && a.received.size() >= 1; }));
    EXPECT_EQ("a0", b.received[0]);
    EXPECT_EQ("a19", b.received[19]);
    EXPECT_EQ(big, a.received[0]);
  }
}

}  // namespace
}  // namespace cricket
