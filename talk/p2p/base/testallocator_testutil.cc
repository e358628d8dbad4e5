/*
 * Provides in-process plumbing for port tests: a delayed virtual wire, a recording fake port and
 * an allocator session that gathers whatever ports the test's maker returns. A wired FakePort
 * records each send and hands a copy to VirtualWire::Carry, which posts it on the thread; on
 * arrival OnMessage finds the port attached at the destination, whose Deliver routes it to the
 * connection for the sender's address or else to the port. MakeUdpPorts and MakeTcpPorts build
 * real ports per network for such makers, skipping any network whose port cannot be made.
 */
#include "talk/p2p/base/testallocator_testutil.h"

#include <algorithm>

#include "talk/base/messagequeue.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/tcpport.h"
#include "talk/p2p/base/udpport.h"

namespace cricket {
namespace testing {

namespace {

struct WirePacket : public talk_base::MessageData {
  talk_base::SocketAddress from;
  talk_base::SocketAddress to;
  std::string bytes;
};

}  // namespace

void VirtualWire::Cut(const talk_base::SocketAddress& a, const talk_base::SocketAddress& b) {
  // Both orders are stored so the single (from, to) lookup in Carry and OnMessage covers either
  // direction; a repeated Cut changes nothing, as the set ignores duplicates.
  cut_.insert(std::make_pair(a, b));
  cut_.insert(std::make_pair(b, a));
}

void VirtualWire::Mend(const talk_base::SocketAddress& a, const talk_base::SocketAddress& b) {
  cut_.erase(std::make_pair(a, b));
  cut_.erase(std::make_pair(b, a));
}

void VirtualWire::Attach(const talk_base::SocketAddress& address, FakePort* port) {
  // A second port at the same address replaces the first, and Detach then removes whichever port
  // is attached there.
  ports_[address] = port;
}

void VirtualWire::Detach(const talk_base::SocketAddress& address) {
  ports_.erase(address);
}

void VirtualWire::Carry(const talk_base::SocketAddress& from, const talk_base::SocketAddress& to,
                        const char* data, size_t size) {
  // A cut checked here drops the packet at once; the same check in OnMessage drops packets already
  // in flight when the cut is made.
  if (cut_.count(std::make_pair(from, to))) return;
  // The packet travels as the message data and OnMessage deletes it, delivered or not.
  WirePacket* packet = new WirePacket;
  packet->from = from;
  packet->to = to;
  packet->bytes.assign(data, size);
  // A delay of 0 still queues the packet, so it is delivered later from the message loop, not
  // within the sender's SendTo.
  thread_->PostDelayed(delay_ms_, this, 0, packet);
}

void VirtualWire::OnMessage(talk_base::Message* msg) {
  WirePacket* packet = static_cast<WirePacket*>(msg->pdata);
  // Looked up on arrival: the port may have gone, or the link been cut, on
  // the way.
  auto it = ports_.find(packet->to);
  if (it != ports_.end() && !cut_.count(std::make_pair(packet->from, packet->to)))
    it->second->Deliver(packet->bytes.data(), packet->bytes.size(), packet->from);
  delete packet;
}

FakePort::NoSockets FakePort::no_sockets_;

FakePort::FakePort(talk_base::Thread* thread, talk_base::Network* network,
                   const talk_base::SocketAddress& address, const std::string& protocol,
                   VirtualWire* wire)
    : Port(thread, LOCAL_PORT_TYPE, &no_sockets_, network, address.ipaddr(), 0, 0),
      address_(address),
      protocol_(protocol),
      wire_(wire) {
  // Detaching in the destructor means packets still in flight to a deleted port are dropped rather
  // than delivered to freed memory.
  if (wire_) wire_->Attach(address_, this);
}

FakePort::~FakePort() {
  if (wire_) wire_->Detach(address_);
}

Connection* FakePort::CreateConnection(const Candidate& remote, CandidateOrigin origin) {
  if (remote.protocol() != protocol_) return nullptr;
  // Only matching protocols are recorded, since a mismatch returns before this.
  created.push_back(std::make_pair(remote.address(), origin));
  Connection* conn = new FakeConnection(this, remote);
  // Registering the connection lets Deliver find it by the remote candidate's address.
  AddConnection(conn);
  return conn;
}

int FakePort::SendTo(const void* data, size_t size, const talk_base::SocketAddress& addr,
                     bool payload) {
  const char* bytes = static_cast<const char*>(data);
  // Recorded even without a wire or across a cut link, and the full size is reported either way.
  sent.push_back({std::string(bytes, size), addr, payload, talk_base::Time()});
  if (wire_) wire_->Carry(address_, addr, bytes, size);
  return static_cast<int>(size);
}

int FakePort::SetOption(talk_base::Socket::Option opt, int value) {
  options.push_back(std::make_pair(opt, value));
  // A test sets option_result to make SetOption fail as a real socket might.
  return option_result;
}

void FakePort::Deliver(const char* data, size_t size, const talk_base::SocketAddress& from) {
  // With no connection for the sender, e.g. before one is created, the packet goes to the port's
  // own OnReadPacket.
  Connection* conn = GetConnection(from);
  if (conn)
    conn->OnReadPacket(data, size);
  else
    OnReadPacket(data, size, from);
}

namespace {

class GatheringSession : public FakePortAllocatorSession {
 public:
  GatheringSession(std::shared_ptr<FakeSessionTally> tally, const std::string& name,
                   const std::string& session_type, uint32 flags,
                   const TestPortAllocator::PortMaker& maker)
      : FakePortAllocatorSession(tally, name, session_type, flags), maker_(maker) {}

  void GetInitialPorts() override {
    FakePortAllocatorSession::GetInitialPorts();
    for (Port* port : maker_(this)) {
      // Named before the address is prepared: the candidates carry both.
      port->set_name(name());
      port->set_generation(generation());
      port->PrepareAddress();
      port->Start();
      AddPort(port);
      AddCandidates(port->candidates());
    }
  }

 private:
  TestPortAllocator::PortMaker maker_;
};

}  // namespace

PortAllocatorSession* TestPortAllocator::CreateSession(const std::string& name,
                                                       const std::string& session_type) {
  return new GatheringSession(tally(), name, session_type, flags(), maker_);
}

namespace {

std::vector<Port*> MakePorts(const std::vector<talk_base::Network*>& networks, float preference,
                             const std::function<Port*(talk_base::Network*)>& make) {
  std::vector<Port*> ports;
  for (talk_base::Network* network : networks) {
    Port* port = make(network);
    // Ports that failed to be created are skipped, so the result may be shorter than `networks`,
    // even empty.
    if (!port) continue;
    port->set_preference(preference);
    ports.push_back(port);
  }
  return ports;
}

}  // namespace

std::vector<Port*> MakeUdpPorts(talk_base::Thread* thread,
                                talk_base::PacketSocketFactory* factory,
                                const std::vector<talk_base::Network*>& networks,
                                float preference) {
  return MakePorts(networks, preference, [&](talk_base::Network* network) -> Port* {
    return UDPPort::Create(thread, factory, network, network->ip(), 0, 0);
  });
}

std::vector<Port*> MakeTcpPorts(talk_base::Thread* thread,
                                talk_base::PacketSocketFactory* factory,
                                const std::vector<talk_base::Network*>& networks,
                                float preference) {
  return MakePorts(networks, preference, [&](talk_base::Network* network) -> Port* {
    // Listening is allowed, so Create returns null when no listening socket can be made, and
    // MakePorts drops that network.
    return TCPPort::Create(thread, factory, network, network->ip(), 0, 0, true);
  });
}

}  // namespace testing
}  // namespace cricket
