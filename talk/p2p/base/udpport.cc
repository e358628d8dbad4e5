/*
 * Builds a host port with one UDP socket. Create constructs the port and then calls Init, which
 * asks the factory for a socket in the port range and hooks up its signals. The port is deleted,
 * and null returned, if the factory yields no socket. Address signals become the port's "udp"
 * address through AddAddress. Each incoming packet goes to the connection whose remote address
 * sent it, or else to Port's own handling. Sends go straight to the socket, and a failure is kept
 * in error_ for GetError.
 */
#include "talk/p2p/base/udpport.h"

#include "talk/base/common.h"
#include "talk/p2p/base/connection.h"

namespace cricket {

// A constructor cannot report failure, so the socket is made afterwards in Init, and a port left
// without one never reaches the caller.
UDPPort* UDPPort::Create(talk_base::Thread* thread,
                         talk_base::PacketSocketFactory* factory,
                         talk_base::Network* network,
                         const talk_base::IPAddress& ip, int min_port,
                         int max_port) {
  UDPPort* port = new UDPPort(thread, factory, network, ip, min_port, max_port);
  if (!port->Init()) {
    delete port;
    return nullptr;
  }
  return port;
}

UDPPort::UDPPort(talk_base::Thread* thread,
                 talk_base::PacketSocketFactory* factory,
                 talk_base::Network* network, const talk_base::IPAddress& ip,
                 int min_port, int max_port)
    : UDPPort(thread, LOCAL_PORT_TYPE, factory, network, ip, min_port,
              max_port) {}

UDPPort::UDPPort(talk_base::Thread* thread, const std::string& type,
                 talk_base::PacketSocketFactory* factory,
                 talk_base::Network* network, const talk_base::IPAddress& ip,
                 int min_port, int max_port)
    : Port(thread, type, factory, network, ip, min_port, max_port),
      socket_(nullptr),
      error_(0) {}

bool UDPPort::Init() {
  // The local address carries port 0, so the factory chooses the port within min_port..max_port.
  // The tests' 0, 0 takes any free port, while base..base+2 lands inside that span.
  socket_ = socket_factory()->CreateUdpSocket(
      talk_base::SocketAddress(ip(), 0), min_port(), max_port());
  if (!socket_) {
    LOG_J(LS_WARNING, this) << "UDP socket creation failed";
    return false;
  }
  // The signals are connected only once a socket exists. OnReadPacket then asserts that each
  // packet came from this same socket.
  socket_->SignalAddressReady.connect(this, &UDPPort::OnAddressReady);
  socket_->SignalReadPacket.connect(this, &UDPPort::OnReadPacket);
  return true;
}

UDPPort::~UDPPort() { delete socket_; }

void UDPPort::PrepareAddress() {
  if (socket_->GetState() == talk_base::AsyncPacketSocket::PS_BOUND)
    AddAddress(socket_->GetLocalAddress(), "udp", true);
}

Connection* UDPPort::CreateConnection(const Candidate& remote,
                                      CandidateOrigin /*origin*/) {
  // The protocol is compared exactly, so a candidate with any other protocol text gets no
  // connection and none is registered.
  if (remote.protocol() != "udp") return nullptr;
  Connection* conn = new ProxyConnection(this, 0, remote);
  // Registering the connection lets GetConnection in OnReadPacket find it by the sender's address.
  // Without this, its packets would fall through to Port::OnReadPacket.
  AddConnection(conn);
  return conn;
}

int UDPPort::SendTo(const void* data, size_t size,
                    const talk_base::SocketAddress& addr, bool /*payload*/) {
  int sent = socket_->SendTo(data, size, addr);
  // Only failures touch error_. A later successful send leaves the old error in place for
  // GetError.
  if (sent < 0) {
    error_ = socket_->GetError();
    LOG_J(LS_ERROR, this) << "UDP send of " << size
                          << " bytes failed with error " << error_;
  }
  return sent;
}

int UDPPort::SetOption(talk_base::Socket::Option opt, int value) {
  return socket_->SetOption(opt, value);
}

void UDPPort::OnAddressReady(talk_base::AsyncPacketSocket* /*socket*/,
                             const talk_base::SocketAddress& address) {
  AddAddress(address, "udp", true);
}

void UDPPort::OnReadPacket(talk_base::AsyncPacketSocket* socket,
                           const char* data, size_t size,
                           const talk_base::SocketAddress& remote_addr) {
  ASSERT(socket == socket_);
  // A packet from an address with no connection, such as the test's "stranger" socket, is handed
  // to Port::OnReadPacket together with its sender.
  if (Connection* conn = GetConnection(remote_addr)) {
    conn->OnReadPacket(data, size);
  } else {
    Port::OnReadPacket(data, size, remote_addr);
  }
}

}  // namespace cricket
