#pragma once

#include <string>

#include "talk/base/proxyinfo.h"
#include "talk/base/socketaddress.h"

namespace talk_base {

class AsyncPacketSocket;

// Makes ready packet sockets for the P2P transport. Every socket returned
// belongs to the caller; NULL on failure.
class PacketSocketFactory {
 public:
  PacketSocketFactory() {}
  virtual ~PacketSocketFactory() {}

  // Bound to |address|, or to its IP and the first free port of
  // [min_port, max_port] unless both are 0.
  virtual AsyncPacketSocket* CreateUdpSocket(const SocketAddress& address,
                                             int min_port, int max_port) = 0;
  // Bound likewise and listening.
  virtual AsyncPacketSocket* CreateServerTcpSocket(
      const SocketAddress& local_address, int min_port, int max_port,
      bool ssl) = 0;
  // Bound to |local_address| and connecting to |remote_address| (through
  // the proxy, with the SSL-TCP framing when asked).
  virtual AsyncPacketSocket* CreateClientTcpSocket(
      const SocketAddress& local_address, const SocketAddress& remote_address,
      const ProxyInfo& proxy_info, const std::string& user_agent,
      bool ssl) = 0;

 private:
  PacketSocketFactory(const PacketSocketFactory&) = delete;
  void operator=(const PacketSocketFactory&) = delete;
};

}  // namespace talk_base
