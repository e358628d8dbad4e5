/*
 * Implements a loopback relay server for tests. Its UDP, framed TCP and SSL-TCP listeners all lead
 * into HandleClient, which decodes STUN and keeps one Allocation per USERNAME; each Allocation
 * owns a relayed UDP socket. Replies go back over the client's own socket through ReplyTo, which
 * can hold them as delayed thread messages that OnMessage later sends. Datagrams reaching a
 * relayed socket pass through OnRelayedRead, which wraps them in DATA indications, or passes them
 * raw once a SEND has locked the allocation to their sender. The tests set the mode and the
 * switches and read the public counters between event-loop runs.
 */
#include "talk/p2p/base/relayserver_testutil.h"

#include "talk/base/asynctcpsocket.h"
#include "talk/base/bytebuffer.h"
#include "talk/base/socketadapters.h"
#include "talk/base/ipaddress.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/relayport.h"

namespace cricket {
namespace testing {

namespace {
const talk_base::IPAddress kLoopback(0x7F000001);

// An answer held back by the answer delay.
struct LateAnswer : public talk_base::MessageData {
  // Not owned; OnMessage checks it against the live sockets before use, because a TCP client may
  // be destroyed while the message waits.
  talk_base::AsyncPacketSocket* socket;
  talk_base::SocketAddress to;
  // The message is serialized when ReplyTo runs, so the StunMessage can be freed at once.
  std::string bytes;
};
}

// One client's relayed address and where its packets go.
struct RelayTestServer::Allocation {
  // Made once per username and kept across later ALLOCATEs, so a keep-alive re-allocation answers
  // with the same relayed address.
  std::unique_ptr<talk_base::AsyncPacketSocket> relayed;
  // Points into udp_ or clients_, not owned; each ALLOCATE overwrites it, so answers follow the
  // client's latest path.
  talk_base::AsyncPacketSocket* client_socket = nullptr;  // UDP or TCP
  // Set from the sender address on every ALLOCATE; for stream clients that is the connection's
  // remote address, which FindByClient compares too.
  talk_base::SocketAddress client_addr;                   // UDP only
  // Set by a SEND that asks for the lock; from then on raw client packets go here, and datagrams
  // from here reach the client unwrapped.
  talk_base::SocketAddress locked_to;                     // nil: unlocked
};

// All ports 0, so the system picks each listening port.
RelayTestServer::RelayTestServer(talk_base::SocketServer* ss,
                                 talk_base::PacketSocketFactory* factory,
                                 const std::string& magic_cookie)
    : RelayTestServer(ss, factory, magic_cookie, kLoopback, 0, 0, 0) {}

RelayTestServer::RelayTestServer(talk_base::SocketServer* ss,
                                 talk_base::PacketSocketFactory* factory,
                                 const std::string& magic_cookie,
                                 const talk_base::IPAddress& ip, int udp_port,
                                 int tcp_port, int ssltcp_port)
    : factory_(factory),
      ip_(ip),
      cookie_(magic_cookie),
      udp_(factory->CreateUdpSocket(talk_base::SocketAddress(ip, udp_port), 0,
                                    0)),
      tcp_(factory->CreateServerTcpSocket(
          talk_base::SocketAddress(ip, tcp_port), 0, 0, false)),
      ssltcp_(ss->CreateAsyncSocket(SOCK_STREAM)) {
  // Answer copies cookie_ into every message the server sends.
  if (cookie_.empty())
    cookie_.assign(TURN_MAGIC_COOKIE_VALUE, sizeof(TURN_MAGIC_COOKIE_VALUE));
  // The SSL-TCP listener is a plain AsyncSocket from the socket server, with a backlog of 5; if
  // bind or listen fails it is dropped, and ok() then reports false.
  if (ssltcp_ &&
      (ssltcp_->Bind(talk_base::SocketAddress(ip, ssltcp_port)) < 0 ||
       ssltcp_->Listen(5) < 0)) {
    ssltcp_.reset();
  }
  if (ssltcp_)
    ssltcp_->SignalReadEvent.connect(this, &RelayTestServer::OnSslAccept);
  // Signals are connected only for listeners that exist, so the others still work when one failed.
  if (udp_) udp_->SignalReadPacket.connect(this, &RelayTestServer::OnUdpRead);
  if (tcp_)
    tcp_->SignalNewConnection.connect(this, &RelayTestServer::OnNewConnection);
}

bool RelayTestServer::ok() const { return udp_ && tcp_ && ssltcp_; }

RelayTestServer::~RelayTestServer() {}

// Requires the UDP listener to exist (see ok()).
talk_base::SocketAddress RelayTestServer::udp_address() const {
  return udp_->GetLocalAddress();
}

talk_base::SocketAddress RelayTestServer::tcp_address() const {
  return tcp_->GetLocalAddress();
}

talk_base::SocketAddress RelayTestServer::ssltcp_address() const {
  return ssltcp_->GetLocalAddress();
}

// A failed Accept returns null, and the event is then ignored.
void RelayTestServer::OnSslAccept(talk_base::AsyncSocket* listener) {
  talk_base::SocketAddress from;
  talk_base::AsyncSocket* raw = listener->Accept(&from);
  if (!raw) return;
  // The hellos first, then frames as on TCP.
  OnNewConnection(nullptr,
                  new talk_base::AsyncTCPSocket(
                      new talk_base::AsyncSSLServerSocket(raw), false));
}

void RelayTestServer::OnUdpRead(talk_base::AsyncPacketSocket* socket,
                                const char* data, size_t size,
                                const talk_base::SocketAddress& from) {
  // UDP packets carry their sender's address directly.
  HandleClient(socket, data, size, from);
}

void RelayTestServer::OnNewConnection(talk_base::AsyncPacketSocket*,
                                      talk_base::AsyncPacketSocket* client) {
  // clients_ takes ownership of the connection; the listener argument is unused, so OnSslAccept
  // passes null.
  client->SignalReadPacket.connect(this, &RelayTestServer::OnClientRead);
  clients_.emplace_back(client);
}

void RelayTestServer::OnClientRead(talk_base::AsyncPacketSocket* socket,
                                   const char* data, size_t size,
                                   const talk_base::SocketAddress&) {
  // Uses the connection's remote address so that stream clients share HandleClient and
  // FindByClient's keying with UDP clients.
  HandleClient(socket, data, size, socket->GetRemoteAddress());
}

// The caller owns the result; every answer, error responses and indications included, carries the
// cookie.
StunMessage* RelayTestServer::Answer(int type, const std::string& id) {
  StunMessage* msg = new StunMessage;
  msg->SetType(type);
  msg->SetTransactionID(id);
  // The cookie comes first: clients look for it at offset 24.
  StunByteStringAttribute* cookie =
      StunAttribute::CreateByteString(STUN_ATTR_MAGIC_COOKIE);
  cookie->CopyBytes(cookie_.data(), static_cast<uint16>(cookie_.size()));
  msg->AddAttribute(cookie);
  return msg;
}

void RelayTestServer::ReplyTo(talk_base::AsyncPacketSocket* socket,
                              const talk_base::SocketAddress& to,
                              const StunMessage& msg) {
  talk_base::ByteBuffer buf;
  msg.Write(&buf);
  // Only answers to requests are delayed; DATA indications always leave at once. With a delay of
  // 250, an ALLOCATE response is posted to leave 250 ms later.
  if (answer_thread_ && answer_delay_ > 0 && msg.type() != STUN_DATA_INDICATION) {
    LateAnswer* late = new LateAnswer;
    late->socket = socket;
    late->to = to;
    late->bytes.assign(buf.Data(), buf.Length());
    // OnMessage takes ownership of late through pdata.
    answer_thread_->PostDelayed(answer_delay_, this, 0, late);
    return;
  }
  socket->SendTo(buf.Data(), buf.Length(), to);
}

void RelayTestServer::OnMessage(talk_base::Message* msg) {
  // Taking ownership here frees the LateAnswer whether or not it is sent.
  std::unique_ptr<LateAnswer> late(static_cast<LateAnswer*>(msg->pdata));
  // A TCP client may have gone while the answer waited.
  bool alive = late->socket == udp_.get();
  // Alive means the UDP listener or a connection still held in clients_; DropClients removes
  // connections, so no send reaches a destroyed stream.
  for (auto& client : clients_) alive = alive || client.get() == late->socket;
  if (alive)
    late->socket->SendTo(late->bytes.data(), late->bytes.size(), late->to);
}

void RelayTestServer::Reply(Allocation* a, const StunMessage& msg) {
  // Sends over the path recorded at the client's last ALLOCATE.
  ReplyTo(a->client_socket, a->client_addr, msg);
}

RelayTestServer::Allocation* RelayTestServer::FindByClient(
    talk_base::AsyncPacketSocket* socket,
    const talk_base::SocketAddress& from) {
  // Scans every allocation; null when none matches, as for raw data from a client that never
  // allocated.
  for (auto& entry : allocations_) {
    Allocation* a = entry.second.get();
    if (a->client_socket == socket && a->client_addr == from) return a;
  }
  return nullptr;
}

// Clearing destroys the sockets; any LateAnswer still aimed at them is then dropped by OnMessage.
size_t RelayTestServer::DropClients() {
  size_t count = clients_.size();
  for (auto& client : clients_) client->Close();
  clients_.clear();
  return count;
}

talk_base::SocketAddress RelayTestServer::client_address(
    const std::string& username) const {
  // Nil for a username that never allocated; each ALLOCATE replaces the address.
  auto it = allocations_.find(username);
  return it == allocations_.end() ? talk_base::SocketAddress()
                                  : it->second->client_addr;
}

void RelayTestServer::HandleClient(talk_base::AsyncPacketSocket* socket,
                                   const char* data, size_t size,
                                   const talk_base::SocketAddress& from) {
  // Recorded before the mode check, so a silent server still logs each retransmission time.
  arrivals.push_back(talk_base::Time());
  if (mode_ == kSilent) return;
  StunMessage msg;
  talk_base::ByteBuffer in(data, size);
  // Anything that does not parse as STUN or lacks the cookie counts as raw data.
  if (!msg.Read(&in) || !msg.GetByteString(STUN_ATTR_MAGIC_COOKIE)) {
    // A raw packet of a locked client goes to its peer as it is.
    Allocation* a = FindByClient(socket, from);
    // Raw data from an unknown or unlocked client is dropped without a reply.
    if (a && !a->locked_to.IsNil()) {
      ++raw_from_client;
      a->relayed->SendTo(data, size, a->locked_to);
    }
    return;
  }
  const StunByteStringAttribute* user = msg.GetByteString(STUN_ATTR_USERNAME);
  // Messages without USERNAME are ignored without an error reply.
  if (!user) return;
  const std::string username = user->GetString();

  if (msg.type() == STUN_ALLOCATE_REQUEST) {
    ++allocate_requests;
    // The refusal is counted above and answered with 401 straight to the sender; no allocation is
    // made, so later SENDs from that user are dropped.
    if (mode_ == kRefuse) {
      std::unique_ptr<StunMessage> answer(
          Answer(STUN_ALLOCATE_ERROR_RESPONSE, msg.transaction_id()));
      StunErrorCodeAttribute* error = StunAttribute::CreateErrorCode();
      error->SetErrorCode(STUN_ERROR_UNAUTHORIZED);
      error->SetReason("UNAUTHORIZED");
      answer->AddAttribute(error);
      ReplyTo(socket, from, *answer);
      return;
    }
    // operator[] inserts an empty slot for a new username; it is erased again if the socket cannot
    // be made, so a later ALLOCATE tries afresh.
    std::unique_ptr<Allocation>& a = allocations_[username];
    if (!a) {
      a.reset(new Allocation);
      a->relayed.reset(factory_->CreateUdpSocket(
          talk_base::SocketAddress(ip_, 0), 0, 0));
      if (!a->relayed) {
        allocations_.erase(username);
        return;
      }
      a->relayed->SignalReadPacket.connect(this,
                                           &RelayTestServer::OnRelayedRead);
    }
    // An existing allocation gets the new client path too, and its lock stays.
    a->client_socket = socket;
    a->client_addr = from;
    std::unique_ptr<StunMessage> answer(
        Answer(STUN_ALLOCATE_RESPONSE, msg.transaction_id()));
    StunAddressAttribute* mapped =
        StunAttribute::CreateAddress(STUN_ATTR_MAPPED_ADDRESS);
    // MAPPED_ADDRESS carries the relayed socket's address, not the client's.
    mapped->SetAddress(a->relayed->GetLocalAddress());
    answer->AddAttribute(mapped);
    Reply(a.get(), *answer);
    return;
  }

  if (msg.type() == STUN_SEND_REQUEST) {
    ++send_requests;
    // Counted even when the request is dropped below.
    auto it = allocations_.find(username);
    const StunAddressAttribute* dest =
        msg.GetAddress(STUN_ATTR_DESTINATION_ADDRESS);
    const StunByteStringAttribute* payload = msg.GetByteString(STUN_ATTR_DATA);
    // A missing allocation, destination or payload drops the request without an error response.
    if (it == allocations_.end() || !dest || !payload) return;
    Allocation* a = it->second.get();
    // The payload is forwarded before the lock is considered, so the packet that asks for the lock
    // still arrives.
    a->relayed->SendTo(payload->bytes(), payload->length(), dest->GetAddress());
    const StunUInt32Attribute* options = msg.GetUInt32(STUN_ATTR_OPTIONS);
    // Only bit 1 of OPTIONS asks for the lock; without it, or with grant_lock_ false, a SEND gets
    // no response at all.
    if (options && (options->value() & 1) && grant_lock_) {
      a->locked_to = dest->GetAddress();
      std::unique_ptr<StunMessage> answer(
          Answer(STUN_SEND_RESPONSE, msg.transaction_id()));
      StunUInt32Attribute* granted =
          StunAttribute::CreateUInt32(STUN_ATTR_OPTIONS);
      granted->SetValue(1);
      answer->AddAttribute(granted);
      Reply(a, *answer);
    }
  }
}

void RelayTestServer::OnRelayedRead(talk_base::AsyncPacketSocket* socket,
                                    const char* data, size_t size,
                                    const talk_base::SocketAddress& from) {
  // A silent server also drops datagrams from peers.
  if (mode_ == kSilent) return;
  for (auto& entry : allocations_) {
    Allocation* a = entry.second.get();
    if (a->relayed.get() != socket) continue;
    // Only the locked peer goes raw: locked to peer d, a packet from peer e still comes wrapped.
    if (!a->locked_to.IsNil() && from == a->locked_to) {
      a->client_socket->SendTo(data, size, a->client_addr);
      return;
    }
    std::unique_ptr<StunMessage> indication(Answer(
        STUN_DATA_INDICATION,
        std::string("indication") + static_cast<char>('0' + size % 10) + "x"));
    StunAddressAttribute* source =
        StunAttribute::CreateAddress(STUN_ATTR_SOURCE_ADDRESS2);
    source->SetAddress(from);
    indication->AddAttribute(source);
    StunByteStringAttribute* payload =
        StunAttribute::CreateByteString(STUN_ATTR_DATA);
    payload->CopyBytes(data, static_cast<uint16>(size));
    indication->AddAttribute(payload);
    // Goes to the client's latest path, and ReplyTo sends it without delay.
    Reply(a, *indication);
    return;
  }
}

}  // namespace testing
}  // namespace cricket
