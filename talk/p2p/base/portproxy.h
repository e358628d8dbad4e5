#pragma once

#include <string>

#include "talk/p2p/base/port.h"

namespace cricket {

// One channel's handle on a port of an allocator session that several
// channels share. It is a port to the channel but owns no socket, candidate
// or connection: every port operation goes to the wrapped port, and the
// wrapped port's unknown-address and destroyed signals come out under the
// proxy's name. Connections made through it belong to the wrapped port.
//
// The session proxy that made it owns it. Once the wrapped port has
// deleted itself the proxy fires SignalDestroyed and forgets it: forwarded
// calls after that fail (-1, null, ENOTCONN) instead of reaching freed
// memory. The wrapped port's thread only.
class PortProxy : public Port {
 public:
  // A fresh port base built from the wrapped port's settings; set_impl
  // follows at once.
  PortProxy(talk_base::Thread* thread, const std::string& type,
            talk_base::PacketSocketFactory* factory,
            talk_base::Network* network, const talk_base::IPAddress& ip,
            int min_port, int max_port)
      : Port(thread, type, factory, network, ip, min_port, max_port),
        impl_(nullptr) {}
  ~PortProxy() override {}

  // The wrapped port, not owned; null once it is gone.
  Port* impl() const { return impl_; }
  void set_impl(Port* port);

  void PrepareAddress() override;
  Connection* GetConnection(const talk_base::SocketAddress& remote) override;
  Connection* CreateConnection(const Candidate& remote,
                               CandidateOrigin origin) override;
  int SendTo(const void* data, size_t size,
             const talk_base::SocketAddress& addr, bool payload) override;
  void SendBindingResponse(StunMessage* request,
                           const talk_base::SocketAddress& addr) override;
  void SendBindingErrorResponse(StunMessage* request,
                                const talk_base::SocketAddress& addr, int code,
                                const std::string& reason) override;
  int SetOption(talk_base::Socket::Option opt, int value) override;
  int GetError() override;

 private:
  void OnUnknownAddress(Port* port, const talk_base::SocketAddress& addr,
                        StunMessage* msg, const std::string& remote_username,
                        bool port_muxed);
  void OnPortDestroyed(Port* port);

  Port* impl_;

  DISALLOW_COPY_AND_ASSIGN(PortProxy);
};

}  // namespace cricket
