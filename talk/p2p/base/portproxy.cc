/*
 * Forwards every port operation to a wrapped port it does not own, and re-emits that port's
 * unknown-address and destroyed signals under its own name. Once the wrapped port reports its
 * destruction, impl_ is null, and each forwarder fails its VERIFY and returns a failure value.
 */
#include "talk/p2p/base/portproxy.h"

#include <errno.h>

#include "talk/base/common.h"

namespace cricket {

// Until this runs, impl_ is null, so every forwarder below fails.
void PortProxy::set_impl(Port* port) {
  impl_ = port;
  impl_->SignalUnknownAddress.connect(this, &PortProxy::OnUnknownAddress);
  impl_->SignalDestroyed.connect(this, &PortProxy::OnPortDestroyed);
}

void PortProxy::PrepareAddress() {
  if (VERIFY(impl_ != NULL)) impl_->PrepareAddress();
}

Connection* PortProxy::GetConnection(const talk_base::SocketAddress& remote) {
  // On failure: null for connections, -1 for sends and options, and ENOTCONN for GetError.
  return VERIFY(impl_ != NULL) ? impl_->GetConnection(remote) : nullptr;
}

Connection* PortProxy::CreateConnection(const Candidate& remote,
                                        CandidateOrigin origin) {
  return VERIFY(impl_ != NULL) ? impl_->CreateConnection(remote, origin)
                               : nullptr;
}

int PortProxy::SendTo(const void* data, size_t size,
                      const talk_base::SocketAddress& addr, bool payload) {
  return VERIFY(impl_ != NULL) ? impl_->SendTo(data, size, addr, payload) : -1;
}

void PortProxy::SendBindingResponse(StunMessage* request,
                                    const talk_base::SocketAddress& addr) {
  if (VERIFY(impl_ != NULL)) impl_->SendBindingResponse(request, addr);
}

void PortProxy::SendBindingErrorResponse(StunMessage* request,
                                         const talk_base::SocketAddress& addr,
                                         int code, const std::string& reason) {
  if (VERIFY(impl_ != NULL))
    impl_->SendBindingErrorResponse(request, addr, code, reason);
}

int PortProxy::SetOption(talk_base::Socket::Option opt, int value) {
  return VERIFY(impl_ != NULL) ? impl_->SetOption(opt, value) : -1;
}

int PortProxy::GetError() {
  return VERIFY(impl_ != NULL) ? impl_->GetError() : ENOTCONN;
}

void PortProxy::OnUnknownAddress(Port* port,
                                 const talk_base::SocketAddress& addr,
                                 StunMessage* msg,
                                 const std::string& remote_username,
                                 bool port_muxed) {
  // Re-announced with the proxy as the port and port_muxed set to true. The receiver then creates
  // its connection and sends its answer through the proxy, and both land on impl_.
  ASSERT(port == impl_);
  ASSERT(!port_muxed);
  // The receiver takes the message over, as from any port.
  SignalUnknownAddress(this, addr, msg, remote_username, true);
}

void PortProxy::OnPortDestroyed(Port* port) {
  ASSERT(port == impl_);
  // Cleared before signalling, so a handler that calls back into the proxy gets the failure path
  // instead of reaching the deleted port.
  impl_ = nullptr;
  SignalDestroyed(this);
}

}  // namespace cricket
