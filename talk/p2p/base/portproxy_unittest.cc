#include "talk/p2p/base/portproxy.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/portpeer_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/p2p/base/udpport.h"
#include "testsupport/expectedassert.h"

namespace cricket {
namespace {

const talk_base::IPAddress kLoopback(0x7F000001);

class PortProxyTest : public ::testing::Test, public sigslot::has_slots<> {
 public:
  PortProxyTest()
      : thread_(&ss_), factory_(&ss_), network_("lo", "lo loopback", kLoopback) {}

  UDPPort* MakeUdpPort() {
    return UDPPort::Create(&thread_, &factory_, &network_, kLoopback, 0, 0);
  }
  // The proxy as a session proxy makes it.
  PortProxy* Wrap(Port* port) {
    PortProxy* proxy =
        new PortProxy(port->thread(), port->type(), port->socket_factory(),
                      port->network(), port->ip(), port->min_port(),
                      port->max_port());
    proxy->set_impl(port);
    proxy->SignalUnknownAddress.connect(this, &PortProxyTest::OnUnknownAddress);
    proxy->SignalDestroyed.connect(this, &PortProxyTest::OnDestroyed);
    return proxy;
  }

  // The channel's part: a connection for the sender, made and answered
  // through the port that reported the check.
  void OnUnknownAddress(Port* port, const talk_base::SocketAddress& addr,
                        StunMessage* msg, const std::string& remote_username,
                        bool port_muxed) {
    unknown_port_ = port;
    unknown_muxed_ = port_muxed;
    Candidate remote;
    remote.set_protocol("udp");
    remote.set_address(addr);
    remote.set_username(remote_username);
    accepted_ = port->CreateConnection(remote, Port::ORIGIN_THIS_PORT);
    port->SendBindingResponse(msg, addr);
    delete msg;
  }
  void OnDestroyed(Port* port) { destroyed_.push_back(port); }

  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  talk_base::BasicPacketSocketFactory factory_;
  talk_base::Network network_;
  Port* unknown_port_ = nullptr;
  bool unknown_muxed_ = false;
  Connection* accepted_ = nullptr;
  std::vector<Port*> destroyed_;
};

// A check from a real peer reaches the channel with the proxy as the port
// and the muxed mark; the connection the channel makes through the proxy
// and the answer it sends belong to the wrapped port, and the peer's
// connection becomes writable from that answer.
TEST_F(PortProxyTest, ChecksAndConnectionsGoThroughTheWrappedPort) {
  std::unique_ptr<UDPPort> real(MakeUdpPort());
  ASSERT_TRUE(real);
  std::unique_ptr<PortProxy> proxy(Wrap(real.get()));
  EXPECT_EQ(real.get(), proxy->impl());
  EXPECT_EQ("local", proxy->type());

  proxy->PrepareAddress();
  ASSERT_EQ(1u, real->candidates().size());
  EXPECT_TRUE(proxy->candidates().empty());

  testing::PortPeer peer(MakeUdpPort());
  Connection* out = peer.Connect(real->candidates()[0], Port::ORIGIN_MESSAGE);
  ASSERT_TRUE(out);
  out->Ping(talk_base::Time());
  ASSERT_TRUE(testing::ServeUntil(&thread_, [&] {
    return out->write_state() == Connection::STATE_WRITABLE;
  }));
  EXPECT_EQ(proxy.get(), unknown_port_);
  EXPECT_TRUE(unknown_muxed_);
  ASSERT_TRUE(accepted_);
  EXPECT_EQ(real.get(), accepted_->port());
  const talk_base::SocketAddress peer_addr = peer.candidate().address();
  EXPECT_EQ(accepted_, real->GetConnection(peer_addr));
  EXPECT_EQ(accepted_, proxy->GetConnection(peer_addr));
  EXPECT_EQ(1u, real->connections().size());
  EXPECT_TRUE(proxy->connections().empty());
  EXPECT_EQ(Connection::STATE_READABLE, accepted_->read_state());

  // Sends and socket options are the wrapped port's.
  EXPECT_EQ(4, proxy->SendTo("ping", 4, peer_addr, true));
  EXPECT_EQ(real->SetOption(talk_base::Socket::OPT_RCVBUF, 65536),
            proxy->SetOption(talk_base::Socket::OPT_RCVBUF, 65536));
  EXPECT_EQ(real->GetError(), proxy->GetError());
}

// The wrapped port deleting itself is seen as the proxy's own destruction;
// the proxy then refuses forwarded calls, and deleting it later touches
// nothing of the gone port.
TEST_F(PortProxyTest, WrappedPortSelfDeletion) {
  talk_base::ScopedFakeClock clock(1000);
  UDPPort* real = MakeUdpPort();
  ASSERT_TRUE(real);
  std::unique_ptr<PortProxy> proxy(Wrap(real));
  real->PrepareAddress();
  real->Start();
  testing::AdvanceAndRun(&thread_, &clock, 30000);
  ASSERT_EQ(1u, destroyed_.size());
  EXPECT_EQ(proxy.get(), destroyed_[0]);
  EXPECT_EQ(nullptr, proxy->impl());

  talk_base::LogCapture log(talk_base::LS_ERROR);
  rktest::ExpectedAssert no_port("impl_ != NULL");
  Candidate remote;
  remote.set_protocol("udp");
  remote.set_address(talk_base::SocketAddress("127.0.0.1", 9));
  EXPECT_EQ(nullptr, proxy->CreateConnection(remote, Port::ORIGIN_MESSAGE));
  EXPECT_EQ(-1, proxy->SendTo("x", 1, remote.address(), true));
  EXPECT_EQ(ENOTCONN, proxy->GetError());
  EXPECT_NE(std::string::npos, log.text().find("ASSERT FAILED"));
  proxy.reset();
  EXPECT_EQ(1u, destroyed_.size());
}

}  // namespace
}  // namespace cricket
