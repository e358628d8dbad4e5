#include "talk/p2p/base/relayport.h"

#include <errno.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/logging.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/relayserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"

namespace cricket {
namespace {

using testing::RelayTestServer;

const talk_base::IPAddress kLoopback(0x7F000001);
const char kUser[] = "RelayUser0123456";

// A peer on loopback that records what reaches it.
class Peer : public sigslot::has_slots<> {
 public:
  explicit Peer(talk_base::PacketSocketFactory* factory)
      : socket_(factory->CreateUdpSocket(talk_base::SocketAddress(kLoopback, 0),
                                         0, 0)) {
    socket_->SignalReadPacket.connect(this, &Peer::OnRead);
  }
  talk_base::SocketAddress address() const {
    return socket_->GetLocalAddress();
  }
  void Send(const std::string& bytes, const talk_base::SocketAddress& to) {
    socket_->SendTo(bytes.data(), bytes.size(), to);
  }
  std::vector<std::string> received;

 private:
  void OnRead(talk_base::AsyncPacketSocket*, const char* data, size_t size,
              const talk_base::SocketAddress&) {
    received.push_back(std::string(data, size));
  }
  std::unique_ptr<talk_base::AsyncPacketSocket> socket_;
};

class RelayPortTest : public ::testing::Test, public sigslot::has_slots<> {
 public:
  RelayPortTest()
      : clock_(200000),
        thread_(&ss_),
        factory_(&ss_),
        network_("lo", "lo loopback", kLoopback),
        server_(&ss_, &factory_, "") {}

  RelayPort* MakePort(const std::vector<ProtocolAddress>& servers,
                      const std::string& user = kUser) {
    RelayPort* port =
        RelayPort::Create(&thread_, &factory_, &network_, kLoopback, 0, 0,
                          user, "RelayPass0123456", "");
    for (const ProtocolAddress& a : servers) port->AddServerAddress(a);
    port->SignalAddressReady.connect(this, &RelayPortTest::OnReady);
    port->SignalServerFailure.connect(this, &RelayPortTest::OnFailure);
    port->SignalReadPacket.connect(this, &RelayPortTest::OnPortPacket);
    port->EnablePortPackets();
    return port;
  }
  void OnReady(Port*) { ++ready_; }
  void OnFailure(const ProtocolAddress* a) { failures_.push_back(a->address); }
  void OnPortPacket(Port*, const char* data, size_t size,
                    const talk_base::SocketAddress& from) {
    from_peers_.push_back(from.ToString() + " " + std::string(data, size));
  }

  bool Serve(const std::function<bool()>& done) {
    return testing::ServeUntil(&thread_, done);
  }
  void Advance(uint32 ms) { testing::AdvanceAndRun(&thread_, &clock_, ms); }

  ProtocolAddress Udp(const RelayTestServer& s) {
    return ProtocolAddress(s.udp_address(), PROTO_UDP);
  }
  ProtocolAddress Tcp(const RelayTestServer& s) {
    return ProtocolAddress(s.tcp_address(), PROTO_TCP);
  }

  talk_base::ScopedFakeClock clock_;
  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  talk_base::BasicPacketSocketFactory factory_;
  talk_base::Network network_;
  RelayTestServer server_;
  int ready_ = 0;
  std::vector<talk_base::SocketAddress> failures_;
  std::vector<std::string> from_peers_;
};

// One allocation gives three "relay" candidates on the relayed address and
// one ready signal; the keep-alive 10 minutes later adds nothing.
TEST_F(RelayPortTest, AllocationOverUdpTcpAndSslTcp) {
  for (ProtocolType proto : {PROTO_UDP, PROTO_TCP, PROTO_SSLTCP}) {
    SCOPED_TRACE(ProtoToString(proto));
    ready_ = 0;
    server_.allocate_requests = 0;
    ProtocolAddress addr = proto == PROTO_UDP   ? Udp(server_)
                           : proto == PROTO_TCP ? Tcp(server_)
                                                : ProtocolAddress(
                                                      server_.ssltcp_address(),
                                                      PROTO_SSLTCP);
    std::unique_ptr<RelayPort> port(MakePort({addr}));
    EXPECT_EQ(std::string(TURN_MAGIC_COOKIE_VALUE, 4), port->magic_cookie());
    port->PrepareAddress();
    ASSERT_TRUE(Serve([&] { return ready_ == 1; }));
    ASSERT_EQ(3u, port->candidates().size());
    const char* protocols[] = {"udp", "tcp", "ssltcp"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(protocols[i], port->candidates()[i].protocol());
      EXPECT_EQ("relay", port->candidates()[i].type());
      EXPECT_EQ(port->candidates()[0].address(),
                port->candidates()[i].address());
      EXPECT_EQ(kUser, port->candidates()[i].username());
    }
    talk_base::LogCapture log(talk_base::LS_INFO);
    Advance(600000);
    ASSERT_TRUE(Serve([&] {
      return log.text().find("Redundant relay address: ssltcp") !=
             std::string::npos;
    }));
    EXPECT_EQ(2, server_.allocate_requests);
    EXPECT_EQ(3u, port->candidates().size());
    EXPECT_EQ(1, ready_);
  }
}

// Data goes out wrapped, asks for the lock on the entry's destination and
// then goes raw both ways; other peers' packets come back in indications,
// and a second destination gets an entry of its own.
TEST_F(RelayPortTest, DataLockAndRawMode) {
  std::unique_ptr<RelayPort> port(MakePort({Udp(server_)}));
  Peer d(&factory_), e(&factory_);
  EXPECT_EQ(-1, port->SendTo("early", 5, d.address(), true));
  EXPECT_EQ(EWOULDBLOCK, port->GetError());
  port->PrepareAddress();
  ASSERT_TRUE(Serve([&] { return ready_ == 1; }));
  const talk_base::SocketAddress relayed = port->candidates()[0].address();

  // A check (not data) to a peer: through the first entry, no lock asked.
  EXPECT_EQ(5, port->SendTo("check", 5, e.address(), false));
  ASSERT_TRUE(Serve([&] { return e.received.size() == 1; }));
  EXPECT_EQ(1, server_.allocate_requests);

  // Data binds the first entry to d and is locked by the server's answer.
  EXPECT_EQ(5, port->SendTo("first", 5, d.address(), true));
  ASSERT_TRUE(Serve([&] { return d.received.size() == 1; }));
  EXPECT_EQ(2, server_.send_requests);
  // The lock arrives with the answer; the next packet goes raw.
  ASSERT_TRUE(Serve([&] {
    port->SendTo("second", 6, d.address(), true);
    return server_.raw_from_client > 0;
  }));
  ASSERT_TRUE(Serve([&] { return d.received.back() == "second"; }));

  d.Send("back", relayed);
  e.Send("other", relayed);
  ASSERT_TRUE(Serve([&] { return from_peers_.size() == 2; }));
  EXPECT_EQ(d.address().ToString() + " back", from_peers_[0]);
  EXPECT_EQ(e.address().ToString() + " other", from_peers_[1]);

  // Data for e: a second entry with its own allocation; meanwhile the
  // first entry carries it, wrapped.
  int sends = server_.send_requests;
  EXPECT_EQ(4, port->SendTo("to-e", 4, e.address(), true));
  ASSERT_TRUE(Serve([&] {
    return server_.allocate_requests == 2 && e.received.back() == "to-e";
  }));
  EXPECT_EQ(sends + 1, server_.send_requests);
  EXPECT_EQ(3u, port->candidates().size());

  // Too large for the 16-bit framing: refused, not corrupted.
  std::string big(65500, 'x');
  EXPECT_EQ(-1, port->SendTo(big.data(), big.size(), e.address(), true));
  EXPECT_EQ(EMSGSIZE, port->GetError());
}

// Which remote candidates a relay port pairs with: UDP ones of every type,
// the far side's relay included (for two clients whose only way out is TCP
// to the relay this is the only path); others only when the peer showed up
// on this port. Data then goes relay to relay.
TEST_F(RelayPortTest, PairsWithRemoteRelayCandidates) {
  std::unique_ptr<RelayPort> a(MakePort({Tcp(server_)}, "RelayUserAAAAAAA"));
  std::unique_ptr<RelayPort> b(MakePort({Tcp(server_)}, "RelayUserBBBBBBB"));
  a->PrepareAddress();
  b->PrepareAddress();
  ASSERT_TRUE(Serve([&] { return ready_ == 2; }));
  ASSERT_EQ("udp", b->candidates()[0].protocol());
  const Candidate far_relay = b->candidates()[0];

  struct Case {
    const char* type;
    const char* protocol;
    Port::CandidateOrigin origin;
    bool pairs;
  } cases[] = {
      {RELAY_PORT_TYPE, "udp", Port::ORIGIN_MESSAGE, true},
      {RELAY_PORT_TYPE, "udp", Port::ORIGIN_OTHER_PORT, true},
      {LOCAL_PORT_TYPE, "udp", Port::ORIGIN_MESSAGE, true},
      {STUN_PORT_TYPE, "udp", Port::ORIGIN_MESSAGE, true},
      {LOCAL_PORT_TYPE, "tcp", Port::ORIGIN_MESSAGE, false},
      {RELAY_PORT_TYPE, "tcp", Port::ORIGIN_MESSAGE, false},
      {RELAY_PORT_TYPE, "ssltcp", Port::ORIGIN_OTHER_PORT, false},
      {LOCAL_PORT_TYPE, "tcp", Port::ORIGIN_THIS_PORT, true},
  };
  int port_number = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.protocol + " " + std::to_string(c.origin));
    Candidate remote = far_relay;
    remote.set_type(c.type);
    remote.set_protocol(c.protocol);
    remote.set_address(talk_base::SocketAddress(kLoopback, port_number++));
    EXPECT_EQ(c.pairs, a->CreateConnection(remote, c.origin) != nullptr);
  }

  Connection* conn = a->CreateConnection(far_relay, Port::ORIGIN_MESSAGE);
  ASSERT_NE(nullptr, conn);
  EXPECT_EQ(4, a->SendTo("ping", 4, far_relay.address(), true));
  ASSERT_TRUE(Serve([&] { return !from_peers_.empty(); }));
  EXPECT_EQ(a->candidates()[0].address().ToString() + " ping", from_peers_[0]);
}

// On UDP only the server may speak to the relay socket.
TEST_F(RelayPortTest, PacketsFromOthersThanTheServerAreDropped) {
  std::unique_ptr<RelayPort> port(MakePort({Udp(server_)}));
  port->PrepareAddress();
  ASSERT_TRUE(Serve([&] { return ready_ == 1; }));
  const talk_base::SocketAddress client = server_.client_address(kUser);
  ASSERT_FALSE(client.IsNil());

  // A well-formed data indication, from a stranger.
  StunMessage msg;
  msg.SetType(STUN_DATA_INDICATION);
  msg.SetTransactionID("injected0000");
  StunByteStringAttribute* cookie =
      StunAttribute::CreateByteString(STUN_ATTR_MAGIC_COOKIE);
  cookie->CopyBytes(TURN_MAGIC_COOKIE_VALUE, 4);
  msg.AddAttribute(cookie);
  StunAddressAttribute* source =
      StunAttribute::CreateAddress(STUN_ATTR_SOURCE_ADDRESS2);
  source->SetAddress(talk_base::SocketAddress("10.1.2.3", 4000));
  msg.AddAttribute(source);
  StunByteStringAttribute* data = StunAttribute::CreateByteString(STUN_ATTR_DATA);
  data->CopyBytes("evil");
  msg.AddAttribute(data);
  talk_base::ByteBuffer buf;
  msg.Write(&buf);

  talk_base::LogCapture log(talk_base::LS_WARNING);
  Peer stranger(&factory_);
  stranger.Send(std::string(buf.Data(), buf.Length()), client);
  ASSERT_TRUE(Serve([&] {
    return log.text().find("Dropping packet: unknown address") !=
           std::string::npos;
  }));
  EXPECT_TRUE(from_peers_.empty());
  EXPECT_FALSE(port->HasMagicCookie(buf.Data(), 27));
}

// A UDP server that never answers: five ALLOCATE sends, the failure at
// 3200 ms, then the next address.
TEST_F(RelayPortTest, SilentServerThenNextAddress) {
  RelayTestServer silent(&ss_, &factory_, "");
  silent.set_mode(RelayTestServer::kSilent);
  std::unique_ptr<RelayPort> port(MakePort({Udp(silent), Udp(server_)}));
  port->PrepareAddress();
  const uint32 t0 = talk_base::Time();
  Advance(3199);
  std::vector<uint32> expected;
  for (uint32 at : {0, 200, 400, 800, 1600}) expected.push_back(t0 + at);
  EXPECT_EQ(expected, silent.arrivals);
  EXPECT_TRUE(failures_.empty());
  Advance(1);
  ASSERT_EQ(1u, failures_.size());
  EXPECT_EQ(silent.udp_address(), failures_[0]);
  ASSERT_TRUE(Serve([&] { return ready_ == 1; }));
}

// A server answering late: within the time-out the port allocates once,
// however many retransmissions were answered; past it the port has already
// moved on, and the late answer changes nothing.
TEST_F(RelayPortTest, LateAnswers) {
  struct Row {
    int delay_ms;
    bool first_serves;
  } rows[] = {{250, true}, {1000, true}, {4000, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.delay_ms);
    ready_ = 0;
    failures_.clear();
    RelayTestServer late(&ss_, &factory_, "");
    late.set_answer_delay(&thread_, row.delay_ms);
    server_.allocate_requests = 0;
    std::unique_ptr<RelayPort> port(MakePort({Udp(late), Udp(server_)}));
    port->PrepareAddress();
    for (int i = 0; i < 100; ++i) Advance(100);
    ASSERT_TRUE(Serve([&] { return ready_ == 1; }));
    Advance(5000);
    EXPECT_EQ(1, ready_);
    EXPECT_EQ(row.first_serves ? 0u : 1u, failures_.size());
    EXPECT_EQ(row.first_serves ? 0 : 1, server_.allocate_requests > 0);
    ASSERT_EQ(3u, port->candidates().size());
  }
}

// A refused allocation is no reason to try another address.
TEST_F(RelayPortTest, RefusalDoesNotFailOver) {
  RelayTestServer refusing(&ss_, &factory_, "");
  refusing.set_mode(RelayTestServer::kRefuse);
  std::unique_ptr<RelayPort> port(MakePort({Udp(refusing), Udp(server_)}));
  talk_base::LogCapture log(talk_base::LS_INFO);
  port->PrepareAddress();
  ASSERT_TRUE(Serve([&] {
    return log.text().find("Allocate error response: code=401") !=
           std::string::npos;
  }));
  Advance(60000);
  EXPECT_EQ(0, ready_);
  EXPECT_TRUE(failures_.empty());
  EXPECT_TRUE(server_.arrivals.empty());
}

// A TCP address that refuses at once is followed by the next address; the
// refused attempt's 3000 ms timer does not touch the attempt after it.
TEST_F(RelayPortTest, RefusedTcpThenNextAddress) {
  talk_base::SocketAddress closed;
  {
    std::unique_ptr<talk_base::AsyncPacketSocket> listener(
        factory_.CreateServerTcpSocket(talk_base::SocketAddress(kLoopback, 0),
                                       0, 0, false));
    closed = listener->GetLocalAddress();
  }
  std::unique_ptr<RelayPort> port(
      MakePort({ProtocolAddress(closed, PROTO_TCP), Tcp(server_)}));
  port->PrepareAddress();
  ASSERT_TRUE(Serve([&] { return ready_ == 1; }));
  ASSERT_EQ(1u, failures_.size());
  EXPECT_EQ(closed, failures_[0]);
  Advance(5000);
  EXPECT_EQ(1u, failures_.size());
  EXPECT_TRUE(port->ready());
}

// The connect time-out of an attempt that failed early does not cut the
// next attempt short; that attempt's own time-out does.
TEST_F(RelayPortTest, StaleConnectTimeoutIsIgnored) {
  RelayTestServer first(&ss_, &factory_, ""), second(&ss_, &factory_, "");
  first.set_mode(RelayTestServer::kSilent);
  second.set_mode(RelayTestServer::kSilent);
  std::unique_ptr<RelayPort> port(MakePort({Tcp(first), Tcp(second)}));
  port->PrepareAddress();
  const uint32 t0 = talk_base::Time();
  ASSERT_TRUE(Serve([&] { return first.tcp_clients() == 1; }));
  Advance(1000);
  first.DropClients();
  ASSERT_TRUE(Serve([&] {
    return failures_.size() == 1 && second.tcp_clients() == 1;
  }));
  EXPECT_EQ(first.tcp_address(), failures_[0]);
  Advance(t0 + 3999 - talk_base::Time());
  EXPECT_EQ(1u, failures_.size());
  Advance(1);
  ASSERT_EQ(2u, failures_.size());
  EXPECT_EQ(second.tcp_address(), failures_[1]);
}

// Behind an HTTPS proxy the SSL-TCP address is tried first.
TEST_F(RelayPortTest, ServerAddressOrder) {
  const ProtocolAddress tcp(talk_base::SocketAddress("10.0.0.1", 80), PROTO_TCP);
  const ProtocolAddress udp(talk_base::SocketAddress("10.0.0.1", 3478),
                            PROTO_UDP);
  const ProtocolAddress ssl(talk_base::SocketAddress("10.0.0.1", 443),
                            PROTO_SSLTCP);
  for (talk_base::ProxyType type :
       {talk_base::PROXY_NONE, talk_base::PROXY_HTTPS}) {
    std::unique_ptr<RelayPort> port(MakePort({}));
    talk_base::ProxyInfo proxy;
    proxy.type = type;
    port->set_proxy("agent", proxy);
    for (const ProtocolAddress& a : {tcp, udp, ssl}) port->AddServerAddress(a);
    std::vector<ProtocolType> order;
    for (size_t i = 0; port->ServerAddress(i); ++i)
      order.push_back(port->ServerAddress(i)->proto);
    EXPECT_EQ(type == talk_base::PROXY_HTTPS
                  ? (std::vector<ProtocolType>{PROTO_SSLTCP, PROTO_TCP,
                                               PROTO_UDP})
                  : (std::vector<ProtocolType>{PROTO_TCP, PROTO_UDP,
                                               PROTO_SSLTCP}),
              order);
  }
}

}  // namespace
}  // namespace cricket
