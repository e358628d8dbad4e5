/*
 * Creates UDP, listening TCP and connecting TCP packet sockets from a socket factory, which is
 * either a thread's socket server or a factory passed in. Each create call makes a raw async
 * socket and binds it through BindSocket. On any failure it deletes the socket and returns NULL;
 * on success it hands the socket to a new packet-socket wrapper that goes to the caller. For
 * client sockets, proxy and SSL-TCP adapters are wrapped around the raw socket before Connect is
 * called on the outermost layer.
 */
#include "talk/base/basicpacketsocketfactory.h"

#include "talk/base/asynctcpsocket.h"
#include "talk/base/asyncudpsocket.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/socketadapters.h"
#include "talk/base/thread.h"

namespace talk_base {

// With a thread set, socket_factory() asserts that every create call runs on that thread.
BasicPacketSocketFactory::BasicPacketSocketFactory()
    : thread_(Thread::Current()), socket_factory_(NULL) {}

BasicPacketSocketFactory::BasicPacketSocketFactory(Thread* thread)
    : thread_(thread), socket_factory_(NULL) {}

// thread_ stays null, so socket_factory() returns this factory.
BasicPacketSocketFactory::BasicPacketSocketFactory(
    SocketFactory* socket_factory)
    : thread_(NULL), socket_factory_(socket_factory) {}

BasicPacketSocketFactory::~BasicPacketSocketFactory() {}

AsyncPacketSocket* BasicPacketSocketFactory::CreateUdpSocket(
    const SocketAddress& address, int min_port, int max_port) {
  AsyncSocket* socket = socket_factory()->CreateAsyncSocket(SOCK_DGRAM);
  if (!socket) {
    return NULL;
  }
  // A failed bind is logged with the socket's error, and the socket is deleted before NULL is
  // returned.
  if (BindSocket(socket, address, min_port, max_port) < 0) {
    LOG(LS_ERROR) << "UDP bind failed with error " << socket->GetError();
    delete socket;
    return NULL;
  }
  return new AsyncUDPSocket(socket);
}

AsyncPacketSocket* BasicPacketSocketFactory::CreateServerTcpSocket(
    const SocketAddress& local_address, int min_port, int max_port,
    bool ssl) {
  AsyncSocket* socket = socket_factory()->CreateAsyncSocket(SOCK_STREAM);
  if (!socket) {
    return NULL;
  }
  if (BindSocket(socket, local_address, min_port, max_port) < 0) {
    LOG(LS_ERROR) << "TCP bind failed with error " << socket->GetError();
    delete socket;
    return NULL;
  }
  if (ssl) {
    // The SSL-TCP adapter is not part of this build yet: a listener without
    // the framing the caller asked for would talk nonsense to its peers.
    LOG(LS_ERROR) << "SSL-TCP framing is not available";
    delete socket;
    return NULL;
  }
  // No-delay is set on the raw socket before it goes into the TCP packet wrapper.
  socket->SetOption(Socket::OPT_NODELAY, 1);
  return new AsyncTCPSocket(socket, true);
}

AsyncPacketSocket* BasicPacketSocketFactory::CreateClientTcpSocket(
    const SocketAddress& local_address, const SocketAddress& remote_address,
    const ProxyInfo& proxy_info, const std::string& user_agent,
    bool ssl) {
  AsyncSocket* socket = socket_factory()->CreateAsyncSocket(SOCK_STREAM);
  if (!socket) {
    return NULL;
  }
  // 0, 0 makes BindSocket bind local_address exactly as given, its port included.
  if (BindSocket(socket, local_address, 0, 0) < 0) {
    LOG(LS_ERROR) << "TCP bind failed with error " << socket->GetError();
    delete socket;
    return NULL;
  }
  // From the inside out: platform socket, proxy client, SSL-TCP framing;
  // each layer reports its connect only when its own handshake is done.
  if (proxy_info.type == PROXY_SOCKS) {
    socket = new AsyncSocksProxySocket(socket, proxy_info.address,
                                       proxy_info.username,
                                       proxy_info.password);
  } else if (proxy_info.type == PROXY_HTTPS) {
    socket = new AsyncHttpsProxySocket(socket, user_agent, proxy_info.address,
                                       proxy_info.username,
                                       proxy_info.password);
  }
  if (ssl) {
    socket = new AsyncSSLSocket(socket);
  }
  // Connect is called only after all wrapping, on the outermost layer.
  if (socket->Connect(remote_address) < 0) {
    LOG(LS_ERROR) << "TCP connect failed with error " << socket->GetError();
    delete socket;
    return NULL;
  }
  AsyncTCPSocket* tcp_socket = new AsyncTCPSocket(socket, false);
  tcp_socket->SetOption(Socket::OPT_NODELAY, 1);
  return tcp_socket;
}

int BasicPacketSocketFactory::BindSocket(AsyncSocket* socket,
                                         const SocketAddress& local_address,
                                         int min_port, int max_port) {
  int ret = -1;
  // Only when both ports are zero is local_address bound with its own port; otherwise its port is
  // ignored, and 5000..5002 tries 5000, 5001 and 5002 in turn. A minimum above the maximum runs no
  // iteration and returns -1.
  if (min_port == 0 && max_port == 0) {
    ret = socket->Bind(local_address);
  } else {
    // Ports strictly in increasing order; the first that binds wins.
    for (int port = min_port; ret < 0 && port <= max_port; ++port) {
      ret = socket->Bind(SocketAddress(local_address.ipaddr(), port));
    }
  }
  return ret;
}

SocketFactory* BasicPacketSocketFactory::socket_factory() {
  // A set thread takes precedence over socket_factory_.
  if (thread_) {
    ASSERT(thread_ == Thread::Current());
    return thread_->socketserver();
  }
  return socket_factory_;
}

}  // namespace talk_base
