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

class TestAllocatorSession;

// A port allocator whose sessions make whatever ports the test's maker
// returns (fake ports, or real UDP and TCP ports on loopback). It keeps a
// list of its live sessions for the test to look at; it must outlive them.
class TestPortAllocator : public PortAllocator {
 public:
  // The ports of one session, made when it gathers its initial ports; the
  // session sets their name and generation and owns them.
  typedef std::function<std::vector<Port*>(TestAllocatorSession*)> PortMaker;

  explicit TestPortAllocator(PortMaker maker) : maker_(maker) {}
  ~TestPortAllocator() override;

  using PortAllocator::CreateSession;
  PortAllocatorSession* CreateSession(const std::string& name,
                                      const std::string& session_type) override;

  // The live sessions, oldest first.
  const std::vector<TestAllocatorSession*>& sessions() const { return sessions_; }

 private:
  friend class TestAllocatorSession;
  std::vector<Port*> MakePorts(TestAllocatorSession* session) { return maker_(session); }
  void Forget(TestAllocatorSession* session);

  PortMaker maker_;
  std::vector<TestAllocatorSession*> sessions_;
};

// Gathers its ports at once in GetInitialPorts; "gathering all ports" is
// only a flag the test can read. Reports each port ready, then its
// candidates, as soon as the port has its address. Ports that delete
// themselves (their lifetime ended) are forgotten.
class TestAllocatorSession : public PortAllocatorSession {
 public:
  TestAllocatorSession(TestPortAllocator* allocator, const std::string& name,
                       const std::string& session_type);
  // Deletes the ports it still owns (their connections go silently).
  ~TestAllocatorSession() override;

  void GetInitialPorts() override;
  void StartGetAllPorts() override;
  void StopGetAllPorts() override;
  bool IsGettingAllPorts() override { return getting_all_; }

  const std::vector<Port*>& ports() const { return ports_; }
  int initial_calls() const { return initial_calls_; }
  int start_all_calls() const { return start_all_calls_; }
  int stop_all_calls() const { return stop_all_calls_; }

 private:
  void OnAddressReady(Port* port);
  void OnPortDestroyed(Port* port);

  TestPortAllocator* allocator_;
  std::vector<Port*> ports_;  // owned
  bool getting_all_ = false;
  int initial_calls_ = 0;
  int start_all_calls_ = 0;
  int stop_all_calls_ = 0;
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
