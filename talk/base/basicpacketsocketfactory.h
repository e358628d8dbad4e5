#pragma once

#include "talk/base/packetsocketfactory.h"

namespace talk_base {

class AsyncSocket;
class SocketFactory;
class Thread;

// Makes packet sockets with the socket server of one thread (and must be
// used on that thread), or with a given socket factory. Owns nothing.
class BasicPacketSocketFactory : public PacketSocketFactory {
 public:
  // The calling thread.
  BasicPacketSocketFactory();
  explicit BasicPacketSocketFactory(Thread* thread);
  explicit BasicPacketSocketFactory(SocketFactory* socket_factory);
  virtual ~BasicPacketSocketFactory();

  virtual AsyncPacketSocket* CreateUdpSocket(const SocketAddress& local_address,
                                             int min_port, int max_port) override;
  virtual AsyncPacketSocket* CreateServerTcpSocket(
      const SocketAddress& local_address, int min_port, int max_port,
      bool ssl) override;
  virtual AsyncPacketSocket* CreateClientTcpSocket(
      const SocketAddress& local_address, const SocketAddress& remote_address,
      const ProxyInfo& proxy_info, const std::string& user_agent, bool ssl) override;

 private:
  int BindSocket(AsyncSocket* socket, const SocketAddress& local_address,
                 int min_port, int max_port);
  SocketFactory* socket_factory();

  Thread* thread_;
  SocketFactory* socket_factory_;
};

}  // namespace talk_base
