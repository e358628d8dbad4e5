#pragma once

#include <list>
#include <string>

#include "talk/base/asyncpacketsocket.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/port.h"

namespace cricket {

class TCPConnection;

// The candidate port for direct TCP paths: one "local" candidate with
// protocol "tcp", optionally a listening socket on it, and one TCPConnection
// per remote TCP candidate, over a socket it opens or one a peer opened to
// it. Every packet is one frame of the TCP packet socket.
//
// An accepted socket waits in a list, keyed by its remote address, until the
// connectivity check it carries has made the channel create the connection
// for that address; the connection then takes it over. Waiting sockets whose
// peer closes are dropped, and the list is capped (the oldest goes), so that
// idle connections from anywhere cannot pile up. Everything on the port's
// thread.
class TCPPort : public Port {
 public:
  // Waiting accepted sockets kept at most.
  static constexpr size_t kMaxIncoming = 16;

  // A new port, or null when it may listen but no listening socket could be
  // made. The caller owns the port.
  static TCPPort* Create(talk_base::Thread* thread,
                         talk_base::PacketSocketFactory* factory,
                         talk_base::Network* network,
                         const talk_base::IPAddress& ip, int min_port,
                         int max_port, bool allow_listen);
  // Deletes the listening socket and the sockets still waiting.
  ~TCPPort() override;

  // Adds the "tcp" candidate: the listening address, or the port's IP with
  // port 0 when it does not listen.
  void PrepareAddress() override;
  // A TCPConnection for a "tcp" or "ssltcp" candidate, on a waiting socket
  // from that address when there is one; null for other protocols, for
  // candidates learned on other ports and for SSL-TCP peers learned here.
  Connection* CreateConnection(const Candidate& remote,
                               CandidateOrigin origin) override;
  // The port's own STUN messages, through the connection's or a waiting
  // socket for that address.
  int SendTo(const void* data, size_t size,
             const talk_base::SocketAddress& addr, bool payload) override;
  // The listening socket's; -1 when the port does not listen.
  virtual int GetOption(talk_base::Socket::Option opt, int* value);
  int SetOption(talk_base::Socket::Option opt, int value) override;
  int GetError() override { return error_; }

  // The socket of the first waiting socket from `addr`, or null; with
  // `remove` it leaves the list (and the port's care).
  talk_base::AsyncPacketSocket* GetIncoming(
      const talk_base::SocketAddress& addr, bool remove = false);
  size_t incoming_count() const { return incoming_.size(); }

 protected:
  TCPPort(talk_base::Thread* thread, talk_base::PacketSocketFactory* factory,
          talk_base::Network* network, const talk_base::IPAddress& ip,
          int min_port, int max_port, bool allow_listen);
  bool Init();

  void OnNewConnection(talk_base::AsyncPacketSocket* socket,
                       talk_base::AsyncPacketSocket* new_socket);
  void OnAddressReady(talk_base::AsyncPacketSocket* socket,
                      const talk_base::SocketAddress& address);
  // Packets of waiting sockets go to the port's checks.
  void OnReadPacket(talk_base::AsyncPacketSocket* socket, const char* data,
                    size_t size, const talk_base::SocketAddress& remote_addr);
  void OnIncomingClose(talk_base::AsyncPacketSocket* socket, int error);

 private:
  struct Incoming {
    talk_base::SocketAddress addr;
    talk_base::AsyncPacketSocket* socket;  // owned while waiting
  };

  // Stops watching a waiting socket (a connection takes it, or it goes).
  void Release(talk_base::AsyncPacketSocket* socket);

  bool incoming_only_;
  bool allow_listen_;
  talk_base::AsyncPacketSocket* socket_;  // the listener; owned
  int error_;
  std::list<Incoming> incoming_;
};

// A connection over one TCP (or SSL-TCP) socket: outgoing, opened by the
// connection itself, or incoming, taken over from the port's waiting list.
// A socket that could not be made, or that closed, leaves it not connected
// and timed out both ways, so it deletes itself (posted); it is never
// reopened.
class TCPConnection : public Connection {
 public:
  // Takes `socket` over; null: opens an outgoing socket to the candidate.
  TCPConnection(TCPPort* port, const Candidate& remote,
                talk_base::AsyncPacketSocket* socket = nullptr);
  // Deletes the socket.
  ~TCPConnection() override;

  // -1 with ENOTCONN without a socket, EWOULDBLOCK while not writable.
  int Send(const void* data, size_t size) override;
  int GetError() override { return error_; }

  talk_base::AsyncPacketSocket* socket() { return socket_; }

 private:
  void OnConnect(talk_base::AsyncPacketSocket* socket);
  void OnReadPacket(talk_base::AsyncPacketSocket* socket, const char* data,
                    size_t size, const talk_base::SocketAddress& remote_addr);
  void OnClose(talk_base::AsyncPacketSocket* socket, int error);

  talk_base::AsyncPacketSocket* socket_;  // owned
  int error_;
};

}  // namespace cricket
