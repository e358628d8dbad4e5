/*
 * Provides a TCP port and its connections for ICE candidates. When listening is allowed the port
 * owns a server socket; each accepted socket waits in incoming_, keyed by its remote address and
 * with its reads fed to the port, until CreateConnection hands it to a TCPConnection or it closes
 * or is evicted. Without an accepted socket, a TCPConnection opens its own client socket and stays
 * unconnected until SignalConnect. SendTo prefers a connection's socket and falls back to an
 * unclaimed accepted one. A TCPConnection owns its socket and destroys itself when that socket
 * closes.
 */
#include "talk/p2p/base/tcpport.h"

#include <errno.h>

#include "talk/base/common.h"
#include "talk/base/logging.h"

namespace cricket {

TCPPort* TCPPort::Create(talk_base::Thread* thread,
                         talk_base::PacketSocketFactory* factory,
                         talk_base::Network* network,
                         const talk_base::IPAddress& ip, int min_port,
                         int max_port, bool allow_listen) {
  // Returns null when Init fails; otherwise the caller owns the port.
  TCPPort* port = new TCPPort(thread, factory, network, ip, min_port, max_port,
                              allow_listen);
  if (!port->Init()) {
    delete port;
    return nullptr;
  }
  return port;
}

TCPPort::TCPPort(talk_base::Thread* thread,
                 talk_base::PacketSocketFactory* factory,
                 talk_base::Network* network, const talk_base::IPAddress& ip,
                 int min_port, int max_port, bool allow_listen)
    : Port(thread, LOCAL_PORT_TYPE, factory, network, ip, min_port, max_port),
      incoming_only_(false),
      allow_listen_(allow_listen),
      socket_(nullptr),
      error_(0) {}

bool TCPPort::Init() {
  // A port that may not listen needs no socket, and Init cannot fail.
  if (!allow_listen_) return true;
  socket_ = socket_factory()->CreateServerTcpSocket(
      talk_base::SocketAddress(ip(), 0), min_port(), max_port(), false);
  if (!socket_) {
    LOG_J(LS_ERROR, this) << "TCP socket creation failed.";
    return false;
  }
  socket_->SignalNewConnection.connect(this, &TCPPort::OnNewConnection);
  socket_->SignalAddressReady.connect(this, &TCPPort::OnAddressReady);
  return true;
}

TCPPort::~TCPPort() {
  delete socket_;
  // Only unclaimed accepted sockets are listed here; claimed ones belong to their connections.
  for (Incoming& in : incoming_) delete in.socket;
  incoming_.clear();
}

void TCPPort::PrepareAddress() {
  if (socket_) {
    // Bound (or closed) sockets know their address now; others report it.
    if (socket_->GetState() == talk_base::AsyncPacketSocket::PS_BOUND ||
        socket_->GetState() == talk_base::AsyncPacketSocket::PS_CLOSED)
      AddAddress(socket_->GetLocalAddress(), "tcp", true);
  } else {
    LOG_J(LS_INFO, this) << "Not listening due to firewall restrictions.";
    // The far side still learns the port, to recognise its outgoing
    // connections.
    AddAddress(talk_base::SocketAddress(ip(), 0), "tcp", true);
  }
}

Connection* TCPPort::CreateConnection(const Candidate& remote,
                                      CandidateOrigin origin) {
  if (remote.protocol() != "tcp" && remote.protocol() != "ssltcp")
    return nullptr;
  // Outgoing connections from other ports would not come from this one.
  if (origin == ORIGIN_OTHER_PORT) return nullptr;
  if (incoming_only_ && origin == ORIGIN_MESSAGE) return nullptr;
  // The port is no SSL-TCP server.
  if (remote.protocol() == "ssltcp" && origin == ORIGIN_THIS_PORT)
    return nullptr;

  TCPConnection* conn;
  // An accepted socket from that very address is claimed and removed from incoming_, so the
  // connection reuses the link the far side opened instead of dialling again.
  if (talk_base::AsyncPacketSocket* socket =
          GetIncoming(remote.address(), true)) {
    conn = new TCPConnection(this, remote, socket);
  } else {
    conn = new TCPConnection(this, remote);
  }
  AddConnection(conn);
  return conn;
}

talk_base::AsyncPacketSocket* TCPPort::GetIncoming(
    const talk_base::SocketAddress& addr, bool remove) {
  // Linear search; the first entry with that address wins.
  for (std::list<Incoming>::iterator it = incoming_.begin();
       it != incoming_.end(); ++it) {
    if (it->addr == addr) {
      talk_base::AsyncPacketSocket* socket = it->socket;
      if (remove) {
        // The port's slots are disconnected so the socket's reads and close reach only its new
        // owner.
        Release(socket);
        incoming_.erase(it);
      }
      return socket;
    }
  }
  return nullptr;
}

void TCPPort::Release(talk_base::AsyncPacketSocket* socket) {
  socket->SignalReadPacket.disconnect(this);
  socket->SignalClose.disconnect(this);
}

int TCPPort::SendTo(const void* data, size_t size,
                    const talk_base::SocketAddress& addr, bool /*payload*/) {
  talk_base::AsyncPacketSocket* socket = nullptr;
  // CreateConnection adds only TCPConnection objects, which this cast relies on. A connection
  // whose socket was never created yields null here, and the send then fails as unknown instead of
  // trying incoming_.
  if (TCPConnection* conn = static_cast<TCPConnection*>(GetConnection(addr))) {
    socket = conn->socket();
  } else {
    socket = GetIncoming(addr);
  }
  if (!socket) {
    LOG_J(LS_ERROR, this) << "Attempted to send to an unknown destination, "
                          << addr.ToString();
    return -1;
  }
  int sent = socket->Send(data, size);
  if (sent < 0) {
    // The socket's error is kept in error_ alongside the -1 return.
    error_ = socket->GetError();
    LOG_J(LS_ERROR, this) << "TCP send of " << size
                          << " bytes failed with error " << error_;
  }
  return sent;
}

int TCPPort::GetOption(talk_base::Socket::Option opt, int* value) {
  // Options reach only the listening socket; without one they fail with -1.
  return socket_ ? socket_->GetOption(opt, value) : -1;
}

int TCPPort::SetOption(talk_base::Socket::Option opt, int value) {
  return socket_ ? socket_->SetOption(opt, value) : -1;
}

void TCPPort::OnNewConnection(talk_base::AsyncPacketSocket* socket,
                              talk_base::AsyncPacketSocket* new_socket) {
  ASSERT(socket == socket_);
  if (incoming_.size() >= kMaxIncoming) {
    // Whoever connected longest ago without a check makes room.
    Incoming oldest = incoming_.front();
    incoming_.pop_front();
    LOG_J(LS_WARNING, this) << "Dropping idle connection from "
                            << oldest.addr.ToString();
    // Released first so a pending read or close on the evicted socket no longer reaches the port.
    Release(oldest.socket);
    thread()->Dispose(oldest.socket);
  }
  Incoming incoming;
  // The remote address is the key that CreateConnection and SendTo look up.
  incoming.addr = new_socket->GetRemoteAddress();
  incoming.socket = new_socket;
  new_socket->SignalReadPacket.connect(this, &TCPPort::OnReadPacket);
  new_socket->SignalClose.connect(this, &TCPPort::OnIncomingClose);
  LOG_J(LS_VERBOSE, this) << "Accepted connection from "
                          << incoming.addr.ToString();
  // Appended at the back, so the front is always the oldest waiting socket.
  incoming_.push_back(incoming);
}

void TCPPort::OnIncomingClose(talk_base::AsyncPacketSocket* socket,
                              int /*error*/) {
  // Only unclaimed sockets are connected to this slot, so a socket not found here needs nothing.
  for (std::list<Incoming>::iterator it = incoming_.begin();
       it != incoming_.end(); ++it) {
    if (it->socket == socket) {
      Release(socket);
      incoming_.erase(it);
      // Deleted later: the socket is emitting this very signal.
      thread()->Dispose(socket);
      return;
    }
  }
}

void TCPPort::OnAddressReady(talk_base::AsyncPacketSocket* /*socket*/,
                             const talk_base::SocketAddress& address) {
  // Reported by the listening socket once bound, when PrepareAddress could not add the address
  // yet.
  AddAddress(address, "tcp", true);
}

void TCPPort::OnReadPacket(talk_base::AsyncPacketSocket* socket,
                           const char* data, size_t size,
                           const talk_base::SocketAddress& /*remote_addr*/) {
  // The socket's remote address stands for the sender; the address the signal passes is not used.
  Port::OnReadPacket(data, size, socket->GetRemoteAddress());
}

// TCPConnection

TCPConnection::TCPConnection(TCPPort* port, const Candidate& remote,
                             talk_base::AsyncPacketSocket* socket)
    : Connection(port, 0, remote), socket_(socket), error_(0) {
  if (socket_) {
    // An accepted socket must be local to the port's own IP.
    ASSERT(socket_->GetLocalAddress().ipaddr() == port->ip());
  } else {
    talk_base::IPAddress local_ip =
        port->network() ? port->network()->ip() : port->ip();
    socket_ = port->socket_factory()->CreateClientTcpSocket(
        talk_base::SocketAddress(local_ip, 0), remote.address(),
        port->proxy(), port->user_agent(), remote.protocol() == "ssltcp");
    if (socket_) {
      LOG_J(LS_VERBOSE, this) << "Connecting from "
                              << socket_->GetLocalAddress().ToString()
                              << " to " << remote.address().ToString();
      // Unconnected until OnConnect, when the outgoing connection is established.
      set_connected(false);
      socket_->SignalConnect.connect(this, &TCPConnection::OnConnect);
    } else {
      LOG_J(LS_WARNING, this) << "Failed to create connection to "
                              << remote.address().ToString();
      // Without a socket it can never carry a packet (a connect refused at
      // once, as with no route while the computer's network is down): not
      // connected, so never pinged, and timed out, so the channel never
      // sends through it and it deletes itself. A later generation's port
      // tries the candidate again.
      set_connected(false);
      set_write_state(STATE_WRITE_TIMEOUT);
    }
  }
  if (socket_) {
    // Both cases with a socket, accepted or dialled, get these slots; for an accepted socket they
    // replace the port's, released in GetIncoming.
    socket_->SignalReadPacket.connect(this, &TCPConnection::OnReadPacket);
    socket_->SignalClose.connect(this, &TCPConnection::OnClose);
  }
}

TCPConnection::~TCPConnection() { delete socket_; }

int TCPConnection::Send(const void* data, size_t size) {
  if (!socket_) {
    // No socket was ever created, so the send fails at once.
    error_ = ENOTCONN;
    return -1;
  }
  if (write_state() != STATE_WRITABLE) {
    // Writes wait for the connection's write state to become writable, even when the socket is
    // connected.
    error_ = EWOULDBLOCK;
    return -1;
  }
  int sent = socket_->Send(data, size);
  if (sent < 0) {
    error_ = socket_->GetError();
  } else {
    // Only bytes actually sent count toward the send rate.
    send_rate_tracker_.Update(sent);
  }
  return sent;
}

void TCPConnection::OnConnect(talk_base::AsyncPacketSocket* socket) {
  ASSERT(socket == socket_);
  LOG_J(LS_VERBOSE, this) << "Connection established to "
                          << socket->GetRemoteAddress().ToString();
  set_connected(true);
}

void TCPConnection::OnReadPacket(talk_base::AsyncPacketSocket* socket,
                                 const char* data, size_t size,
                                 const talk_base::SocketAddress&) {
  ASSERT(socket == socket_);
  // The socket's own remote address is not needed here: the connection already knows its far side.
  Connection::OnReadPacket(data, size);
}

void TCPConnection::OnClose(talk_base::AsyncPacketSocket* socket, int error) {
  ASSERT(socket == socket_);
  LOG_J(LS_VERBOSE, this) << "Connection closed with error " << error;
  set_connected(false);
  // A closed socket is never reopened, and nothing more arrives on it: the
  // connection goes now rather than when its last ping from the far side
  // grows old, so the channel neither keeps it as its route nor sends
  // through it meanwhile.
  Destroy();
}

}  // namespace cricket
