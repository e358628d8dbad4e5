#include "talk/p2p/base/stunport.h"

#include "talk/base/common.h"
#include "talk/base/timeutils.h"

namespace cricket {

namespace {

// The next keep-alive after a success, and the retry after an error answer.
const int kStunKeepAliveDelay = 10000;  // ms
// The retry after a time-out.
const int kStunRetryDelay = 50;  // ms
// A failed request is retried only when made at most this long ago.
const int kStunRetryTimeout = 50000;  // ms

const uint8 kStunFamilyIPv4 = 1;

}  // namespace

// StunPortBindingRequest

StunPortBindingRequest::StunPortBindingRequest(
    StunPort* port, bool keep_alive, const talk_base::SocketAddress& addr)
    : port_(port),
      keep_alive_(keep_alive),
      server_addr_(addr),
      start_time_(talk_base::Time()) {}

void StunPortBindingRequest::Prepare(StunMessage* request) {
  request->SetType(STUN_BINDING_REQUEST);
}

void StunPortBindingRequest::OnResponse(StunMessage* response) {
  const StunAddressAttribute* addr_attr =
      response->GetAddress(STUN_ATTR_MAPPED_ADDRESS);
  if (!addr_attr) {
    LOG_J(LS_ERROR, port_) << "Binding response missing mapped address.";
  } else if (addr_attr->family() != kStunFamilyIPv4) {
    LOG_J(LS_ERROR, port_) << "Binding address has bad family";
  } else {
    port_->AddMappedAddress(
        talk_base::SocketAddress(addr_attr->ipaddr(), addr_attr->port()));
  }

  if (keep_alive_) {
    port_->requests_.SendDelayed(
        new StunPortBindingRequest(port_, true, server_addr_),
        kStunKeepAliveDelay);
  }
}

void StunPortBindingRequest::OnErrorResponse(StunMessage* response) {
  const StunErrorCodeAttribute* attr = response->GetErrorCode();
  if (!attr) {
    LOG_J(LS_ERROR, port_) << "Bad allocate response error code";
  } else {
    LOG_J(LS_ERROR, port_) << "Binding error response:"
                           << " class=" << static_cast<int>(attr->error_class())
                           << " number=" << static_cast<int>(attr->number())
                           << " reason='" << attr->reason() << "'";
  }

  port_->SignalAddressError(port_);

  if (keep_alive_ && talk_base::TimeSince(start_time_) <= kStunRetryTimeout) {
    port_->requests_.SendDelayed(
        new StunPortBindingRequest(port_, true, server_addr_),
        kStunKeepAliveDelay);
  }
}

void StunPortBindingRequest::OnTimeout() {
  LOG_J(LS_ERROR, port_) << "Binding request timed out from "
                         << port_->GetLocalAddress().ToString() << " ("
                         << (port_->network() ? port_->network()->name()
                                              : std::string())
                         << ")";

  port_->SignalAddressError(port_);

  if (keep_alive_ && talk_base::TimeSince(start_time_) <= kStunRetryTimeout) {
    port_->requests_.SendDelayed(
        new StunPortBindingRequest(port_, true, server_addr_),
        kStunRetryDelay);
  }
}

// StunPort

StunPort* StunPort::Create(talk_base::Thread* thread,
                           talk_base::PacketSocketFactory* factory,
                           talk_base::Network* network,
                           const talk_base::IPAddress& ip, int min_port,
                           int max_port,
                           const talk_base::SocketAddress& server_addr) {
  StunPort* port = new StunPort(thread, factory, network, ip, min_port,
                                max_port, server_addr);
  if (!port->Init()) {
    delete port;
    return nullptr;
  }
  return port;
}

StunPort::StunPort(talk_base::Thread* thread,
                   talk_base::PacketSocketFactory* factory,
                   talk_base::Network* network, const talk_base::IPAddress& ip,
                   int min_port, int max_port,
                   const talk_base::SocketAddress& server_addr)
    : UDPPort(thread, STUN_PORT_TYPE, factory, network, ip, min_port,
              max_port),
      server_addr_(server_addr),
      requests_(thread),
      resolver_(nullptr) {
  requests_.SignalSendPacket.connect(this, &StunPort::OnSendPacket);
}

StunPort::~StunPort() {
  if (resolver_) resolver_->Destroy(false);
  // The request manager (a member) then deletes the pending keep-alive and
  // retries before the UDP port deletes the socket.
}

void StunPort::PrepareAddress() {
  if (server_addr_.IsUnresolved()) {
    ResolveStunAddress();
  } else {
    requests_.Send(new StunPortBindingRequest(this, true, server_addr_));
  }
}

void StunPort::PrepareSecondaryAddress() {
  ASSERT(!server_addr2_.IsNil());
  requests_.Send(new StunPortBindingRequest(this, false, server_addr2_));
}

void StunPort::ResolveStunAddress() {
  if (resolver_) return;  // resolved at most once
  resolver_ = new talk_base::AsyncResolver();
  resolver_->SignalWorkDone.connect(this, &StunPort::OnResolveResult);
  resolver_->set_address(server_addr_);
  resolver_->Start();
}

void StunPort::OnResolveResult(talk_base::SignalThread* thread) {
  ASSERT(thread == resolver_);
  if (resolver_->error() != 0) {
    LOG_J(LS_WARNING, this) << "StunPort: stun host lookup received error "
                            << resolver_->error();
    SignalAddressError(this);
  }
  server_addr_ = resolver_->address();
  // After a failed lookup the address is still unresolved and, since the
  // resolver exists, nothing more happens.
  PrepareAddress();
}

void StunPort::OnSendPacket(const void* data, size_t size,
                            StunRequest* request) {
  StunPortBindingRequest* binding =
      static_cast<StunPortBindingRequest*>(request);
  if (socket()->SendTo(data, size, binding->server_addr()) < 0)
    LOG_ERR_EX(LS_ERROR, socket()->GetError()) << "sendto";
}

void StunPort::AddMappedAddress(const talk_base::SocketAddress& address) {
  // Every keep-alive answer repeats the mapped address: it is reported again
  // (the allocator ignores a port that is ready already) but kept once.
  for (const Candidate& c : candidates()) {
    if (c.address() == address && c.protocol() == "udp") {
      SignalAddressReady(this);
      return;
    }
  }
  AddAddress(address, "udp", true);
}

talk_base::SocketAddress StunPort::GetLocalAddress() const {
  return socket() ? socket()->GetLocalAddress() : talk_base::SocketAddress();
}

void StunPort::OnReadPacket(talk_base::AsyncPacketSocket* socket,
                            const char* data, size_t size,
                            const talk_base::SocketAddress& remote_addr) {
  ASSERT(socket == this->socket());
  // While the server's name is being looked up its packets cannot be told
  // apart; they are handled like any other sender's.
  bool from_server =
      (!server_addr_.IsUnresolved() && remote_addr == server_addr_) ||
      (!server_addr2_.IsNil() && remote_addr == server_addr2_);
  if (from_server) {
    requests_.CheckResponse(data, size);
  } else {
    UDPPort::OnReadPacket(socket, data, size, remote_addr);
  }
}

}  // namespace cricket
