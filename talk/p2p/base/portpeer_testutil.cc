/*
 * A test helper that owns one port. The constructor subscribes to the port's unknown-address
 * signal and then prepares its address. A check from an unknown address becomes a connection,
 * stored in `accepted`, and is answered with a binding response. Packets read on any connection
 * made through Connect are appended to `received`.
 */
#include "talk/p2p/base/portpeer_testutil.h"

namespace cricket {
namespace testing {

PortPeer::PortPeer(Port* port) : port_(port) {
  port_->SignalUnknownAddress.connect(this, &PortPeer::OnUnknownAddress);
  port_->PrepareAddress();
}

PortPeer::~PortPeer() {}

Connection* PortPeer::Connect(const Candidate& remote,
                              Port::CandidateOrigin origin) {
  Connection* conn = port_->CreateConnection(remote, origin);
  if (conn) conn->SignalReadPacket.connect(this, &PortPeer::OnData);
  return conn;
}

void PortPeer::Drop() {
  port_.reset();
  // The port just deleted owned this connection, so it is cleared rather than left pointing at
  // freed memory.
  accepted = nullptr;
}

void PortPeer::OnUnknownAddress(Port* port,
                                const talk_base::SocketAddress& addr,
                                StunMessage* msg,
                                const std::string& remote_username, bool) {
  Candidate remote;
  // Assumes the port already has a candidate, which the constructor's PrepareAddress is relied on
  // to produce.
  remote.set_name(port->candidates()[0].name());
  remote.set_protocol(port->candidates()[0].protocol());
  remote.set_address(addr);
  remote.set_username(remote_username);
  accepted = Connect(remote, Port::ORIGIN_THIS_PORT);
  port->SendBindingResponse(msg, addr);
  // The handler receives ownership of the message and frees it once the response is sent.
  delete msg;
}

void PortPeer::OnData(Connection*, const char* data, size_t size) {
  received.push_back(std::string(data, size));
}

}  // namespace testing
}  // namespace cricket
