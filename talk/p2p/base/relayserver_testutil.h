#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/messagehandler.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"
#include "talk/base/packetsocketfactory.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/p2p/base/stun.h"

namespace cricket {
namespace testing {

// A relay server for tests, speaking the client side's relay protocol on
// loopback, built on the project's STUN codec: a UDP, a TCP (framed) and an
// SSL-TCP (the fixed hellos, then framed) listener; ALLOCATE per USERNAME gives a relayed UDP socket and answers
// with its address (magic cookie first); SEND forwards DATA from the relayed
// socket and answers, with the lock when asked for it; datagrams reaching
// the relayed socket come back as DATA indications, or raw once locked.
// Switches make it silent, refuse allocations or answer late. Runs on the
// thread whose socket server made its sockets, and is constructed there.
class RelayTestServer : public sigslot::has_slots<>,
                        public talk_base::MessageHandler {
 public:
  enum Mode { kNormal, kSilent, kRefuse };

  // An empty cookie means the default one.
  // `ss` makes the SSL-TCP listener. Listens on loopback at ports of the
  // system's choice.
  RelayTestServer(talk_base::SocketServer* ss,
                  talk_base::PacketSocketFactory* factory,
                  const std::string& magic_cookie);
  // Listens on `ip` at the given ports (0: of the system's choice); the
  // relayed sockets are bound on `ip` too.
  RelayTestServer(talk_base::SocketServer* ss,
                  talk_base::PacketSocketFactory* factory,
                  const std::string& magic_cookie,
                  const talk_base::IPAddress& ip, int udp_port, int tcp_port,
                  int ssltcp_port);

  // False when a listener could not be made (a port taken, say).
  bool ok() const;
  ~RelayTestServer() override;

  talk_base::SocketAddress udp_address() const;
  talk_base::SocketAddress tcp_address() const;
  talk_base::SocketAddress ssltcp_address() const;

  void set_mode(Mode mode) { mode_ = mode; }
  // Closes every accepted TCP connection; returns how many there were.
  size_t DropClients();
  size_t tcp_clients() const { return clients_.size(); }
  void set_grant_lock(bool grant) { grant_lock_ = grant; }
  // Answers to requests leave `ms` after the request came (0: at once),
  // held as delayed messages of `thread`, the thread that runs this server;
  // an answer whose client connection has gone by then is dropped.
  void set_answer_delay(talk_base::Thread* thread, int ms) {
    answer_thread_ = thread;
    answer_delay_ = ms;
  }

  // Where the client of `username` sends from (nil when unknown).
  talk_base::SocketAddress client_address(const std::string& username) const;

  // Time() of every packet from a client, also when silent.
  std::vector<uint32> arrivals;
  // Counters for the tests.
  int allocate_requests = 0;
  int send_requests = 0;
  int raw_from_client = 0;

 private:
  struct Allocation;

  void OnUdpRead(talk_base::AsyncPacketSocket* socket, const char* data,
                 size_t size, const talk_base::SocketAddress& from);
  void OnNewConnection(talk_base::AsyncPacketSocket* listener,
                       talk_base::AsyncPacketSocket* client);
  void OnSslAccept(talk_base::AsyncSocket* listener);
  void OnClientRead(talk_base::AsyncPacketSocket* socket, const char* data,
                    size_t size, const talk_base::SocketAddress& from);
  void OnRelayedRead(talk_base::AsyncPacketSocket* socket, const char* data,
                     size_t size, const talk_base::SocketAddress& from);
  void OnMessage(talk_base::Message* msg) override;
  // One packet from a client over `socket` (to `from` on UDP).
  void HandleClient(talk_base::AsyncPacketSocket* socket, const char* data,
                    size_t size, const talk_base::SocketAddress& from);
  void Reply(Allocation* a, const StunMessage& msg);
  // Sends `msg` now, or after the answer delay when it answers a request.
  void ReplyTo(talk_base::AsyncPacketSocket* socket,
               const talk_base::SocketAddress& to, const StunMessage& msg);

  StunMessage* Answer(int type, const std::string& id);
  // The allocation a raw packet from this client path belongs to.
  Allocation* FindByClient(talk_base::AsyncPacketSocket* socket,
                           const talk_base::SocketAddress& from);

  talk_base::PacketSocketFactory* factory_;
  talk_base::IPAddress ip_;
  std::string cookie_;
  std::unique_ptr<talk_base::AsyncPacketSocket> udp_;
  std::unique_ptr<talk_base::AsyncPacketSocket> tcp_;
  std::unique_ptr<talk_base::AsyncSocket> ssltcp_;
  std::vector<std::unique_ptr<talk_base::AsyncPacketSocket>> clients_;
  std::map<std::string, std::unique_ptr<Allocation>> allocations_;
  Mode mode_ = kNormal;
  bool grant_lock_ = true;
  talk_base::Thread* answer_thread_ = nullptr;
  int answer_delay_ = 0;
};

}  // namespace testing
}  // namespace cricket
