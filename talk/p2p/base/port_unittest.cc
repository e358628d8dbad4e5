/*
 * Tests of Port's base behaviour through a real UDP port on loopback: the USERNAME checks on STUN
 * packets from unknown addresses, the self-deleting lifetime with and without connections, and the
 * candidates and description a port produces. PortTest owns the socket server, thread and factory
 * every port uses, and records the port's signals into plain fields that the tests compare; the
 * lifetime tests step a fake clock instead of waiting.
 */
#include "talk/p2p/base/port.h"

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
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/p2p/base/transportparser.h"
#include "talk/p2p/base/udpport.h"

namespace cricket {
namespace {

const talk_base::IPAddress kLoopback(0x7F000001);

// A UDP port that lets the test add candidates itself.
class OpenPort : public UDPPort {
 public:
  // The socket setup must succeed; a failure is reported, yet the port is still built.
  OpenPort(talk_base::Thread* thread, talk_base::PacketSocketFactory* factory,
           talk_base::Network* network)
      : UDPPort(thread, factory, network, kLoopback, 0, 0) {
    EXPECT_TRUE(Init());
  }
  using Port::AddAddress;
};

// Bytes of a STUN message; `username` null for none.
std::string Stun(int type, const std::string& id, const char* username,
                 int error_code = 0) {
  // Written with the real writer, so each row's bytes are what a peer would send; only the error
  // reason is fixed.
  StunMessage msg;
  msg.SetType(type);
  msg.SetTransactionID(id);
  if (username) {
    StunByteStringAttribute* user =
        StunAttribute::CreateByteString(STUN_ATTR_USERNAME);
    user->CopyBytes(username);
    msg.AddAttribute(user);
  }
  if (error_code) {
    StunErrorCodeAttribute* e = StunAttribute::CreateErrorCode();
    e->SetErrorCode(error_code);
    e->SetReason("STALE CREDENTIALS");
    msg.AddAttribute(e);
  }
  talk_base::ByteBuffer buf;
  msg.Write(&buf);
  return std::string(buf.Data(), buf.Length());
}

class PortTest : public ::testing::Test, public sigslot::has_slots<> {
 public:
  // ss_ is declared before thread_ and factory_, so it is built before both take its address.
  PortTest()
      : thread_(&ss_),
        factory_(&ss_),
        network_("lo", "lo loopback", kLoopback) {}

  OpenPort* MakePort() {
    OpenPort* port = new OpenPort(&thread_, &factory_, &network_);
    port->SignalUnknownAddress.connect(static_cast<PortTest*>(this), &PortTest::OnUnknownAddress);
    port->SignalDestroyed.connect(static_cast<PortTest*>(this), &PortTest::OnPortDestroyed);
    port->SignalAddressReady.connect(static_cast<PortTest*>(this), &PortTest::OnAddressReady);
    return port;
  }

  // The receiver owns msg, so it is deleted here; each request leaves "id/remote part", such as
  // "ping-remote0/peerpart", or "ping-exact00/" for an exact fragment.
  void OnUnknownAddress(Port*, const talk_base::SocketAddress& addr,
                        StunMessage* msg, const std::string& remote_username,
                        bool port_muxed) {
    unknown_.push_back(msg->transaction_id() + "/" + remote_username);
    EXPECT_FALSE(port_muxed);
    unknown_from_ = addr;
    delete msg;
  }
  void OnPortDestroyed(Port*) { ++ports_destroyed_; }
  void OnAddressReady(Port*) { ++addresses_ready_; }
  void OnPeerPacket(talk_base::AsyncPacketSocket*, const char* data,
                    size_t size, const talk_base::SocketAddress&) {
    peer_received_.push_back(std::string(data, size));
  }

  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  // Sockets of the thread's socket server.
  talk_base::BasicPacketSocketFactory factory_;
  talk_base::Network network_;
  std::vector<std::string> unknown_;
  talk_base::SocketAddress unknown_from_;
  std::vector<std::string> peer_received_;
  int ports_destroyed_ = 0;
  int addresses_ready_ = 0;
};

// The USERNAME rule of binding requests and responses from an address that
// has no connection, seen from a real socket on loopback.
TEST_F(PortTest, UsernameRuleForUnknownAddresses) {
  // PrepareAddress on this UDP port yields exactly one candidate, whose address is where the peer
  // sends.
  std::unique_ptr<OpenPort> port(MakePort());
  port->PrepareAddress();
  ASSERT_EQ(1u, port->candidates().size());
  const talk_base::SocketAddress port_addr = port->candidates()[0].address();
  const std::string frag = port->username_fragment();
  ASSERT_EQ(16u, frag.size());

  std::unique_ptr<talk_base::AsyncPacketSocket> peer(
      factory_.CreateUdpSocket(talk_base::SocketAddress(kLoopback, 0), 0, 0));
  ASSERT_TRUE(peer);
  peer->SignalReadPacket.connect(static_cast<PortTest*>(this), &PortTest::OnPeerPacket);

  // Differs from the fragment in its first character, whatever that is.
  const std::string bad_prefix =
      (frag[0] == 'X' ? "Y" : "X") + frag.substr(1) + "peer";
  // One packet per row: the unknown-address record it should add, whether a 400 comes back to the
  // peer, and the error log lines expected, in that order.
  struct Row {
    const char* what;
    std::string bytes;
    const char* unknown;  // the unknown-address record, or null
    bool error_reply;     // a 400 goes back to the peer
    std::vector<std::string> logs;
  } rows[] = {
      {"exact fragment", Stun(STUN_BINDING_REQUEST, "ping-exact00", frag.c_str()),
       "ping-exact00/", false, {}},
      {"fragment and remote part",
       Stun(STUN_BINDING_REQUEST, "ping-remote0", (frag + "peerpart").c_str()),
       "ping-remote0/peerpart", false, {}},
      {"shorter than the fragment",
       Stun(STUN_BINDING_REQUEST, "ping-short00", frag.substr(0, 15).c_str()),
       nullptr, false, {"Received STUN request without username from "}},
      {"no username", Stun(STUN_BINDING_REQUEST, "ping-none000", nullptr),
       nullptr, false, {"Received STUN request without username from "}},
      {"wrong fragment",
       Stun(STUN_BINDING_REQUEST, "ping-bad0000", bad_prefix.c_str()), nullptr,
       true, {"Received STUN request with bad local username " + bad_prefix}},
      {"late response",
       Stun(STUN_BINDING_RESPONSE, "resp-late000", ("peer" + frag).c_str()),
       nullptr, false, {}},
      {"response for someone else",
       Stun(STUN_BINDING_RESPONSE, "resp-other00", ("peer" + bad_prefix).c_str()),
       nullptr, false, {"Received STUN response with bad local username "}},
      {"error response",
       Stun(STUN_BINDING_ERROR_RESPONSE, "err-resp0000", ("peer" + frag).c_str(),
            430),
       nullptr, false,
       {"Received STUN binding error: class=1 number=174 reason='STALE "
        "CREDENTIALS' from ",
        "Received unexpected STUN message type (273) from unknown address ("}},
      {"error response without code",
       Stun(STUN_BINDING_ERROR_RESPONSE, "err-nocode00", ("peer" + frag).c_str()),
       nullptr, false,
       {"Received STUN binding error without a error code from "}},
      {"one byte too many",
       Stun(STUN_BINDING_REQUEST, "ping-extra00", frag.c_str()) + "x", nullptr,
       false, {"Received non-STUN packet from unknown address ("}},
      {"other type", Stun(STUN_ALLOCATE_REQUEST, "alloc0000000", frag.c_str()),
       nullptr, false, {"Received STUN packet with invalid type (3) from "}},
  };
  // A valid request whose record arrives only after the row's packet has been handled; waiting for
  // it replaces a fixed delay.
  const std::string sentinel =
      Stun(STUN_BINDING_REQUEST, "sentinel0000", frag.c_str());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    unknown_.clear();
    peer_received_.clear();
    // Captures this row's LS_ERROR output only; rows without expected lines demand none at all, so
    // the late binding response must stay silent.
    talk_base::LogCapture log(talk_base::LS_ERROR);
    ASSERT_GT(peer->SendTo(row.bytes.data(), row.bytes.size(), port_addr), 0);
    // Datagrams on loopback keep their order: once the sentinel is in,
    // the row's packet was handled.
    ASSERT_GT(peer->SendTo(sentinel.data(), sentinel.size(), port_addr), 0);
    // For the wrong-fragment row the 400 reaches the peer socket separately from the port's
    // records, so the wait also requires it.
    ASSERT_TRUE(testing::ServeUntil(&thread_, [&] {
      return !unknown_.empty() && unknown_.back() == "sentinel0000/" &&
             (!row.error_reply || !peer_received_.empty());
    }));
    std::vector<std::string> expected;
    if (row.unknown) expected.push_back(row.unknown);
    expected.push_back("sentinel0000/");
    EXPECT_EQ(expected, unknown_);
    // Requests are reported with the sender's real address, the peer socket's local address.
    EXPECT_EQ(peer->GetLocalAddress(), unknown_from_);

    if (row.error_reply) {
      ASSERT_EQ(1u, peer_received_.size());
      StunMessage reply;
      talk_base::ByteBuffer buf(peer_received_[0].data(),
                                peer_received_[0].size());
      ASSERT_TRUE(reply.Read(&buf));
      EXPECT_EQ(STUN_BINDING_ERROR_RESPONSE, reply.type());
      EXPECT_EQ("ping-bad0000", reply.transaction_id());
      // The error reply echoes the full bad USERNAME and the request's transaction id.
      EXPECT_EQ(bad_prefix, reply.GetByteString(STUN_ATTR_USERNAME)->GetString());
      EXPECT_EQ(400, reply.GetErrorCode()->error_code());
      EXPECT_EQ("BAD REQUEST", reply.GetErrorCode()->reason());
    } else {
      EXPECT_TRUE(peer_received_.empty());
    }
    // found carries over, so each expected line must appear after the previous one; for the error
    // response the binding-error line precedes the unexpected-type line from OnReadPacket.
    size_t found = 0;
    for (const std::string& line : row.logs) {
      found = log.text().find(line, found);
      EXPECT_NE(std::string::npos, found) << line << "\n" << log.text();
    }
    if (row.logs.empty()) {
      EXPECT_EQ("", log.text());
    }
  }
}

// A started port without connections deletes itself 30000 ms after Start; a
// second Start changes nothing.
TEST_F(PortTest, LifetimeWithoutConnections) {
  talk_base::ScopedFakeClock clock(1000);
  talk_base::Thread& thread = thread_;
  // Never started, so it stays in LT_PRESTART and no timer deletes it; it is deleted by hand after
  // 130000 ms of fake time.
  OpenPort* never_started = new OpenPort(&thread, &factory_, &network_);
  OpenPort* port = new OpenPort(&thread, &factory_, &network_);
  port->SignalDestroyed.connect(static_cast<PortTest*>(this), &PortTest::OnPortDestroyed);
  // This port deletes itself, so the test never deletes it.
  port->Start();
  testing::AdvanceAndRun(&thread, &clock, 10000);
  {
    talk_base::LogCapture log(talk_base::LS_WARNING);
    // A second Start at 10000 ms must not rearm: the deletion still comes 30000 ms after the first
    // Start.
    port->Start();
    EXPECT_NE(std::string::npos, log.text().find("Port restart attempted"));
  }
  // 10000 + 19999 = 29999 ms after Start, one short of the delay, so the port still lives.
  testing::AdvanceAndRun(&thread, &clock, 19999);
  EXPECT_EQ(0, ports_destroyed_);
  // The last millisecond reaches 30000 and fires the timer; without connections the port is
  // deleted at once.
  testing::AdvanceAndRun(&thread, &clock, 1);
  EXPECT_EQ(1, ports_destroyed_);
  testing::AdvanceAndRun(&thread, &clock, 100000);
  delete never_started;
}

// A port whose timer has fired lives while it has connections and goes
// during the deletion of the last one, before the later slots of that
// connection's destroyed signal run.
TEST_F(PortTest, LifetimeWithConnections) {
  talk_base::ScopedFakeClock clock(1000);
  talk_base::Thread& thread = thread_;
  OpenPort* port = new OpenPort(&thread, &factory_, &network_);
  port->SignalDestroyed.connect(static_cast<PortTest*>(this), &PortTest::OnPortDestroyed);
  port->PrepareAddress();
  Candidate remote;
  remote.set_protocol("udp");
  remote.set_address(talk_base::SocketAddress("127.0.0.1", 9));
  // Two connections under distinct remote addresses, ports 9 and 10, each filed under its address.
  Connection* first = port->CreateConnection(remote, Port::ORIGIN_MESSAGE);
  remote.set_address(talk_base::SocketAddress("127.0.0.1", 10));
  Connection* second = port->CreateConnection(remote, Port::ORIGIN_MESSAGE);
  ASSERT_EQ(2u, port->connections().size());
  EXPECT_EQ(first, port->GetConnection(talk_base::SocketAddress("127.0.0.1", 9)));

  struct Watcher : public sigslot::has_slots<> {
    void OnDestroyed(Connection*) { port_gone_then = *port_destroyed; }
    int* port_destroyed;
    int port_gone_then = -1;
  } watcher;
  watcher.port_destroyed = &ports_destroyed_;
  // Connected after the port's own slot, added when the connection was filed, so it runs after the
  // port's OnConnectionDestroyed.
  second->SignalDestroyed.connect(&watcher, &Watcher::OnDestroyed);

  port->Start();
  // The timer fires at 30000 ms of these 40000, but two connections remain, so the port stays.
  testing::AdvanceAndRun(&thread, &clock, 40000);
  EXPECT_EQ(0, ports_destroyed_);
  first->Destroy();
  testing::RunDue(&thread);
  EXPECT_EQ(0, ports_destroyed_);
  EXPECT_EQ(1u, port->connections().size());
  second->Destroy();
  testing::RunDue(&thread);
  EXPECT_EQ(1, ports_destroyed_);
  // 1 means the port was already gone when the watcher's slot ran, within the same signal.
  EXPECT_EQ(1, watcher.port_gone_then);
}

TEST_F(PortTest, CandidatesAndDescription) {
  std::unique_ptr<OpenPort> port(MakePort());
  // Set before any candidate exists, since candidates copy these values when added.
  port->set_name("tcp");
  port->set_generation(2);
  port->set_preference(0.9f);
  EXPECT_EQ("Port[tcp:2:local:Net[lo:127.0.0.1]]", port->ToString());
  // final is false, so the candidate is added without SignalAddressReady.
  port->AddAddress(talk_base::SocketAddress("10.0.0.1", 1), "udp", false);
  EXPECT_EQ(0, addresses_ready_);
  port->PrepareAddress();
  // PrepareAddress adds candidate [1] and fires SignalAddressReady once.
  EXPECT_EQ(1, addresses_ready_);
  ASSERT_EQ(2u, port->candidates().size());
  const Candidate& c = port->candidates()[1];
  EXPECT_EQ("tcp", c.name());
  EXPECT_EQ("local", c.type());
  EXPECT_EQ("udp", c.protocol());
  EXPECT_FLOAT_EQ(0.9f, c.preference());
  EXPECT_EQ(port->username_fragment(), c.username());
  EXPECT_EQ(port->password(), c.password());
  EXPECT_EQ("lo", c.network_name());
  EXPECT_EQ(2u, c.generation());
  EXPECT_EQ(kLoopback, c.address().ipaddr());
  EXPECT_NE(0, c.address().port());
  // The credentials are 16 characters of the base64 alphabet, and differ.
  EXPECT_EQ(16u, port->password().size());
  EXPECT_NE(port->username_fragment(), port->password());
  P2PTransportParser parser;
  // Both credentials must pass the transport parser's username format check, as they go out in
  // candidates.
  EXPECT_TRUE(parser.VerifyUsernameFormat(c.username(), nullptr));
  EXPECT_TRUE(parser.VerifyUsernameFormat(c.password(), nullptr));
}

}  // namespace
}  // namespace cricket
