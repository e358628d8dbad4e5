#pragma once

#include <string>

#include "talk/base/asyncpacketsocket.h"
#include "talk/p2p/base/port.h"

namespace cricket {

// The host candidate over UDP: one UDP socket bound on one network's IP,
// whose local address is the "local" candidate. Its connections (to remote
// UDP candidates only) send and receive through that socket. The STUN port
// builds on it with a candidate from its server instead. Everything on the
// port's thread.
class UDPPort : public Port {
 public:
  // A new port with its socket, or null when no socket could be made (the
  // whole range taken, say). The caller owns the port.
  static UDPPort* Create(talk_base::Thread* thread,
                         talk_base::PacketSocketFactory* factory,
                         talk_base::Network* network,
                         const talk_base::IPAddress& ip, int min_port,
                         int max_port);
  // Deletes the socket first, so no packet arrives during destruction.
  ~UDPPort() override;

  // Adds the candidate at once when the socket is bound (it always is), else
  // when the socket reports its address.
  void PrepareAddress() override;
  // A ProxyConnection for a "udp" remote candidate; null for others.
  Connection* CreateConnection(const Candidate& remote,
                               CandidateOrigin origin) override;
  int SendTo(const void* data, size_t size,
             const talk_base::SocketAddress& addr, bool payload) override;
  int SetOption(talk_base::Socket::Option opt, int value) override;
  // The socket error of the last failed send.
  int GetError() override { return error_; }

 protected:
  UDPPort(talk_base::Thread* thread, talk_base::PacketSocketFactory* factory,
          talk_base::Network* network, const talk_base::IPAddress& ip,
          int min_port, int max_port);
  // For derived ports of another type.
  UDPPort(talk_base::Thread* thread, const std::string& type,
          talk_base::PacketSocketFactory* factory, talk_base::Network* network,
          const talk_base::IPAddress& ip, int min_port, int max_port);
  // Makes the socket; false (after a warning) when there is none.
  bool Init();

  talk_base::AsyncPacketSocket* socket() const { return socket_; }

  // The socket's local address became known: the "local" candidate.
  virtual void OnAddressReady(talk_base::AsyncPacketSocket* socket,
                              const talk_base::SocketAddress& address);
  // To the connection of the sender, else to the port's checks.
  virtual void OnReadPacket(talk_base::AsyncPacketSocket* socket,
                            const char* data, size_t size,
                            const talk_base::SocketAddress& remote_addr);

 private:
  talk_base::AsyncPacketSocket* socket_;  // owned
  int error_;
};

}  // namespace cricket
