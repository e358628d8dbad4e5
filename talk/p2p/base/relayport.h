#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/messagehandler.h"
#include "talk/base/protocoltype.h"
#include "talk/p2p/base/port.h"
#include "talk/p2p/base/stunrequest.h"

namespace cricket {

// The default magic cookie of relay messages: 0x27 0xF4 0x7D 0xF7.
extern const char TURN_MAGIC_COOKIE_VALUE[4];

class RelayEntry;
class RelayConnection;

// The candidate port that reaches peers through one of the service's relay
// servers. An ALLOCATE exchange gets a relayed public address, offered as
// three "relay" candidates ("udp", "tcp", "ssltcp"); packets then go out
// wrapped in SEND requests naming their destination and come back in DATA
// indications naming their sender, or raw once the server locked an entry to
// its destination. The server's addresses (UDP, TCP or SSL-TCP) are tried in
// order until one allocation succeeds. Everything on the port's thread.
class RelayPort : public Port {
 public:
  typedef std::pair<talk_base::Socket::Option, int> OptionValue;

  // Never null. An empty `magic_cookie` means TURN_MAGIC_COOKIE_VALUE.
  static RelayPort* Create(talk_base::Thread* thread,
                           talk_base::PacketSocketFactory* factory,
                           talk_base::Network* network,
                           const talk_base::IPAddress& ip, int min_port,
                           int max_port, const std::string& username,
                           const std::string& password,
                           const std::string& magic_cookie);
  ~RelayPort() override;

  // Appended; an SSL-TCP address goes first behind an HTTPS proxy.
  void AddServerAddress(const ProtocolAddress& addr);
  // A "relay" candidate for the address, unless an equal one exists.
  void AddExternalAddress(const ProtocolAddress& addr);

  // Starts the first entry's allocation.
  void PrepareAddress() override;
  Connection* CreateConnection(const Candidate& remote,
                               CandidateOrigin origin) override;
  // `size` on success; -1 with GetError() (EWOULDBLOCK before the first
  // allocation, EMSGSIZE for a packet the SEND framing cannot hold).
  int SendTo(const void* data, size_t size,
             const talk_base::SocketAddress& addr, bool payload) override;
  int SetOption(talk_base::Socket::Option opt, int value) override;
  int GetError() override { return error_; }

  bool ready() const { return ready_; }
  const std::vector<OptionValue>& options() const { return options_; }
  const std::string& magic_cookie() const { return magic_cookie_; }
  // The cookie's bytes at offset 24 (after the header and the first
  // attribute's header).
  bool HasMagicCookie(const char* data, size_t size) const;
  // The server address at `index`, or null.
  const ProtocolAddress* ServerAddress(size_t index) const;

  // A server address failed, or its connect time-out fired.
  sigslot::signal1<const ProtocolAddress*> SignalServerFailure;
  sigslot::signal1<const ProtocolAddress*> SignalServerTimeout;

 protected:
  RelayPort(talk_base::Thread* thread, talk_base::PacketSocketFactory* factory,
            talk_base::Network* network, const talk_base::IPAddress& ip,
            int min_port, int max_port, const std::string& username,
            const std::string& password, const std::string& magic_cookie);

 private:
  friend class RelayEntry;

  // The first allocation: ready, once.
  void SetReady();
  // A packet of a peer, unwrapped by an entry.
  void OnReadPacket(const char* data, size_t size,
                    const talk_base::SocketAddress& remote_addr);

  std::deque<ProtocolAddress> server_addr_;  // elements never move
  bool ready_;
  std::vector<RelayEntry*> entries_;  // owned; never empty
  std::vector<OptionValue> options_;
  std::string magic_cookie_;
  int error_;
};

// One socket from an entry to one server address, with the ALLOCATE
// requests sent over it.
class RelayConnection : public sigslot::has_slots<> {
 public:
  // Takes the socket over.
  RelayConnection(const ProtocolAddress* protocol_address,
                  talk_base::AsyncPacketSocket* socket,
                  talk_base::Thread* thread);
  ~RelayConnection() override;

  talk_base::AsyncPacketSocket* socket() const { return socket_; }
  const ProtocolAddress* protocol_address() { return protocol_address_; }
  talk_base::SocketAddress GetAddress() const {
    return protocol_address_->address;
  }
  ProtocolType GetProtocol() const { return protocol_address_->proto; }

  int SetSocketOption(talk_base::Socket::Option opt, int value);
  bool CheckResponse(StunMessage* msg);
  // To the server.
  int Send(const void* data, size_t size);
  void SendAllocateRequest(RelayEntry* entry, int delay);
  int GetError() { return socket_->GetError(); }

 private:
  void OnSendPacket(const void* data, size_t size, StunRequest* req);

  talk_base::AsyncPacketSocket* socket_;  // owned
  const ProtocolAddress* protocol_address_;
  StunRequestManager* request_manager_;  // owned
};

// One relayed address used for one destination (the first entry: for
// whatever the port sends first).
class RelayEntry : public talk_base::MessageHandler,
                   public sigslot::has_slots<> {
 public:
  RelayEntry(RelayPort* port, const talk_base::SocketAddress& ext_addr);
  ~RelayEntry() override;

  RelayPort* port() { return port_; }
  const talk_base::SocketAddress& address() const { return ext_addr_; }
  void set_address(const talk_base::SocketAddress& addr) { ext_addr_ = addr; }
  size_t ServerIndex() const { return server_index_; }
  void SetServerIndex(size_t index) { server_index_ = index; }
  bool connected() const { return connected_; }
  bool locked() const { return locked_; }

  // Tries the server address at the server index (nothing once connected).
  void Connect();
  // The allocation succeeded: the candidates, and the port is ready.
  void OnConnect(const talk_base::SocketAddress& mapped_addr,
                 RelayConnection* socket);
  // Raw when locked to `addr`, else wrapped in a SEND request. Bytes sent,
  // 0 without a connection, negative on error (GetError()).
  int SendTo(const void* data, size_t size,
             const talk_base::SocketAddress& addr);
  int SendPacket(const void* data, size_t size);
  int GetError() const { return error_; }
  int SetSocketOption(talk_base::Socket::Option opt, int value);

  void ScheduleKeepAlive();
  // The server address in use failed; stale reports (another socket than
  // the current one) are ignored.
  void HandleConnectFailure(talk_base::AsyncPacketSocket* socket);

  void OnMessage(talk_base::Message* msg) override;

 private:
  void OnReadPacket(talk_base::AsyncPacketSocket* socket, const char* data,
                    size_t size, const talk_base::SocketAddress& remote_addr);
  void OnSocketConnect(talk_base::AsyncPacketSocket* socket);
  void OnSocketClose(talk_base::AsyncPacketSocket* socket, int error);

  RelayPort* port_;  // the owner
  talk_base::SocketAddress ext_addr_;
  size_t server_index_;
  bool connected_;
  bool locked_;
  RelayConnection* current_connection_;  // owned
  // Each attempt's connect time-out acts on that attempt only.
  uint32 attempt_;
  int error_;
};

// The ALLOCATE transaction: sent 5 times (200, 200, 400, 800, 1600 ms
// apart), timed out 3200 ms after the first send.
class AllocateRequest : public StunRequest {
 public:
  AllocateRequest(RelayEntry* entry, RelayConnection* connection);

 protected:
  void Prepare(StunMessage* request) override;
  void OnResponse(StunMessage* response) override;
  void OnErrorResponse(StunMessage* response) override;
  void OnTimeout() override;
  int GetNextDelay() override;

 private:
  RelayEntry* entry_;             // not owned
  RelayConnection* connection_;   // not owned
  uint32 start_time_;
};

}  // namespace cricket
