#pragma once

#include <string>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/asyncresolver.h"
#include "talk/p2p/base/stunrequest.h"
#include "talk/p2p/base/udpport.h"

namespace cricket {

// The server-reflexive candidate: a UDP socket on one network whose public
// address, as a STUN server reports it, becomes the "stun" candidate. Binding
// requests repeat every 10 s for the life of the port to keep the NAT
// mapping; connections to remote UDP candidates share the socket as on the
// UDP port. Everything on the port's thread; only the server name lookup
// runs on a worker, reported back to the thread that created the port.
class StunPort : public UDPPort {
 public:
  // A new port with its socket, or null when no socket could be made.
  // `server_addr` may be a host name (looked up once, when first needed).
  static StunPort* Create(talk_base::Thread* thread,
                          talk_base::PacketSocketFactory* factory,
                          talk_base::Network* network,
                          const talk_base::IPAddress& ip, int min_port,
                          int max_port,
                          const talk_base::SocketAddress& server_addr);
  // Stops the lookup and cancels every request; the socket goes with the
  // UDP port.
  ~StunPort() override;

  const talk_base::SocketAddress& server_addr() const { return server_addr_; }

  // Looks the server up when it is a host name, else sends the first
  // binding request (with keep-alive).
  void PrepareAddress() override;
  // One binding request without keep-alive to the second server (unused).
  void PrepareSecondaryAddress();

  talk_base::SocketAddress GetLocalAddress() const;

 protected:
  StunPort(talk_base::Thread* thread, talk_base::PacketSocketFactory* factory,
           talk_base::Network* network, const talk_base::IPAddress& ip,
           int min_port, int max_port,
           const talk_base::SocketAddress& server_addr);

  // The candidate comes from the server, not from the socket.
  void OnAddressReady(talk_base::AsyncPacketSocket*,
                      const talk_base::SocketAddress&) override {}
  // The server's packets go to the requests, the rest as on the UDP port.
  void OnReadPacket(talk_base::AsyncPacketSocket* socket, const char* data,
                    size_t size,
                    const talk_base::SocketAddress& remote_addr) override;

 private:
  friend class StunPortBindingRequest;

  void ResolveStunAddress();
  void OnResolveResult(talk_base::SignalThread* thread);
  void OnSendPacket(const void* data, size_t size, StunRequest* request);
  // Appends the mapped address unless an equal candidate exists already;
  // signals address-ready either way.
  void AddMappedAddress(const talk_base::SocketAddress& address);

  talk_base::SocketAddress server_addr_;
  talk_base::SocketAddress server_addr2_;
  StunRequestManager requests_;
  talk_base::AsyncResolver* resolver_;  // owned through Destroy()
};

// One binding request to the STUN server. With keep-alive, a success
// schedules the next request 10 s later and a failure a retry, for as long
// as the failed request was made at most 50 s ago.
class StunPortBindingRequest : public StunRequest {
 public:
  StunPortBindingRequest(StunPort* port, bool keep_alive,
                         const talk_base::SocketAddress& addr);

  const talk_base::SocketAddress& server_addr() const { return server_addr_; }

 protected:
  void Prepare(StunMessage* request) override;
  void OnResponse(StunMessage* response) override;
  void OnErrorResponse(StunMessage* response) override;
  void OnTimeout() override;

 private:
  StunPort* port_;  // not owned
  bool keep_alive_;
  talk_base::SocketAddress server_addr_;
  uint32 start_time_;
};

}  // namespace cricket
