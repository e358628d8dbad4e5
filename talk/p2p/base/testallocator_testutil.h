#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/network.h"
#include "talk/base/packetsocketfactory.h"
#include "talk/base/socket.h"
#include "talk/base/socketaddress.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/fakeportallocator_testutil.h"
#include "talk/p2p/base/port.h"
#include "talk/p2p/base/portallocator.h"

namespace cricket {
namespace testing {

class FakePort;

// In-process links between fake ports: a packet sent by a fake port reaches
// the fake port bound at its destination address after the wire's delay on
// the thread's clock (a fake clock in unit tests), unless the test has cut
// the link between the two addresses. Packets to nobody vanish. Everything
// on the ports' thread; the wire must outlive its ports.
class VirtualWire : public talk_base::MessageHandler {
 public:
  explicit VirtualWire(talk_base::Thread* thread) : thread_(thread) {}
  ~VirtualWire() override {}

  void set_delay(int ms) { delay_ms_ = ms; }
  // Both directions between the two addresses stop (Cut) or flow (Mend).
  void Cut(const talk_base::SocketAddress& a, const talk_base::SocketAddress& b);
  void Mend(const talk_base::SocketAddress& a, const talk_base::SocketAddress& b);

  // For FakePort.
  void Attach(const talk_base::SocketAddress& address, FakePort* port);
  void Detach(const talk_base::SocketAddress& address);
  void Carry(const talk_base::SocketAddress& from, const talk_base::SocketAddress& to,
             const char* data, size_t size);

  void OnMessage(talk_base::Message* msg) override;

 private:
  talk_base::Thread* thread_;
  int delay_ms_ = 0;
  std::map<talk_base::SocketAddress, FakePort*> ports_;
  std::set<std::pair<talk_base::SocketAddress, talk_base::SocketAddress> > cut_;
};

// A port of one candidate at a given address and protocol, pairing only with
// remote candidates of its own protocol. It records what it sends, the
// origins it was asked to create connections for and the options set on it,
// and carries its packets over a VirtualWire when it has one.
class FakePort : public Port {
 public:
  struct Packet {
    std::string bytes;
    talk_base::SocketAddress to;
    bool payload;
    uint32 at;  // Time() when sent
  };

  // `wire` may be null (packets are only recorded).
  FakePort(talk_base::Thread* thread, talk_base::Network* network,
           const talk_base::SocketAddress& address, const std::string& protocol,
           VirtualWire* wire);
  ~FakePort() override;

  void PrepareAddress() override { AddAddress(address_, protocol_, true); }
  // A FakeConnection for a candidate of the port's protocol, else null.
  Connection* CreateConnection(const Candidate& remote, CandidateOrigin origin) override;
  int SendTo(const void* data, size_t size, const talk_base::SocketAddress& addr,
             bool payload) override;
  int SetOption(talk_base::Socket::Option opt, int value) override;
  int GetError() override { return 4242; }

  // A packet from `from` arrives: to its connection, else to the port.
  void Deliver(const char* data, size_t size, const talk_base::SocketAddress& from);

  const talk_base::SocketAddress& address() const { return address_; }

  std::vector<Packet> sent;
  std::vector<std::pair<talk_base::SocketAddress, CandidateOrigin> > created;
  std::vector<std::pair<talk_base::Socket::Option, int> > options;
  int option_result = 0;

 private:
  // Ports require a socket factory; this one is never asked for a socket.
  class NoSockets : public talk_base::PacketSocketFactory {
   public:
    talk_base::AsyncPacketSocket* CreateUdpSocket(const talk_base::SocketAddress&, int,
                                                  int) override {
      return nullptr;
    }
    talk_base::AsyncPacketSocket* CreateServerTcpSocket(const talk_base::SocketAddress&, int,
                                                        int, bool) override {
      return nullptr;
    }
    talk_base::AsyncPacketSocket* CreateClientTcpSocket(const talk_base::SocketAddress&,
                                                        const talk_base::SocketAddress&,
                                                        const talk_base::ProxyInfo&,
                                                        const std::string&, bool) override {
      return nullptr;
    }
  };

  static NoSockets no_sockets_;
  talk_base::SocketAddress address_;
  std::string protocol_;
  VirtualWire* wire_;
};

// A connection through its port's SendTo whose round-trip time the test may
// set directly.
class FakeConnection : public ProxyConnection {
 public:
  FakeConnection(Port* port, const Candidate& remote) : ProxyConnection(port, 0, remote) {}
  void set_rtt(uint32 rtt) { rtt_ = rtt; }
};

// A fake allocator whose sessions gather as a real one does: at
// GetInitialPorts each session makes the ports the test's maker returns
// (fake ports, or real UDP and TCP ports on loopback or a rig host),
// prepares and starts them, and reports each one ready with its candidates.
// The rest is the fake session's: a "gathering all ports" flag, the count
// of initial calls, ports owned until they delete themselves.
class TestPortAllocator : public FakePortAllocator {
 public:
  // The ports of one session; the session sets their name and generation
  // and owns them.
  typedef std::function<std::vector<Port*>(PortAllocatorSession*)> PortMaker;

  explicit TestPortAllocator(PortMaker maker) : maker_(maker) {}

  using PortAllocator::CreateSession;
  PortAllocatorSession* CreateSession(const std::string& name,
                                      const std::string& session_type) override;

  // The live sessions, oldest first.
  const std::vector<FakePortAllocatorSession*>& sessions() const { return tally()->sessions; }

 private:
  PortMaker maker_;
};

// Makers of real ports on loopback-style networks: one UDP (or TCP,
// listening) port per network, each with `preference`. A port that cannot
// be made is left out.
std::vector<Port*> MakeUdpPorts(talk_base::Thread* thread,
                                talk_base::PacketSocketFactory* factory,
                                const std::vector<talk_base::Network*>& networks,
                                float preference);
std::vector<Port*> MakeTcpPorts(talk_base::Thread* thread,
                                talk_base::PacketSocketFactory* factory,
                                const std::vector<talk_base::Network*>& networks,
                                float preference);

}  // namespace testing
}  // namespace cricket
