/*
 * Gathers relay candidates and carries traffic through a relay server. RelayPort keeps an ordered
 * list of server addresses and a list of RelayEntry objects, one per remote destination; the first
 * entry is created with the port and gives the port its candidates. Each entry walks the server
 * list by index, opening a UDP or TCP/SSL-TCP RelayConnection and sending ALLOCATE requests. A
 * mapped address in the answer marks the entry connected and adds candidates. Outgoing data is
 * wrapped in SEND requests, or sent raw once the server has locked the entry to its destination;
 * incoming DATA indications are unwrapped and handed back to the port.
 */
#include "talk/p2p/base/relayport.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "talk/base/bytebuffer.h"
#include "talk/base/common.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/connection.h"

namespace cricket {

// Default cookie, used when the port is created with an empty one; it is written into every
// ALLOCATE and SEND and checked at kMessageOffset in received packets.
const char TURN_MAGIC_COOKIE_VALUE[4] = {'\x27', '\xF4', '\x7D', '\xF7'};

namespace {

// The only message id posted to RelayEntry; each post carries AttemptData so late time-outs can be
// recognised.
const uint32 kMessageConnectTimeout = 1;
// A TCP or SSL-TCP attempt gets this long to allocate.
const int kSoftConnectTimeoutMs = 3000;  // ms
// The next ALLOCATE after each answer.
const int kKeepAliveDelay = 600000;  // ms
// An error answer leads to a keep-alive only this long after the request
// was made.
const int kRetryTimeout = 50000;  // ms
// Offset of the first attribute's value: the header and one attribute
// header.
const size_t kMessageOffset = 24;
// A relay message travels in one TCP frame, whose length has 16 bits.
const size_t kMaxMessageSize = 0xFFFF;

// Rounds up to a multiple of 4 to match attribute padding: 5 gives 8, 8 stays 8, 0 stays 0.
size_t Padded(size_t length) { return (length + 3) & ~size_t(3); }

// Which attempt a connect time-out belongs to.
struct AttemptData : public talk_base::MessageData {
  explicit AttemptData(uint32 a) : attempt(a) {}
  uint32 attempt;
};

}  // namespace

// RelayPort

RelayPort* RelayPort::Create(talk_base::Thread* thread,
                             talk_base::PacketSocketFactory* factory,
                             talk_base::Network* network,
                             const talk_base::IPAddress& ip, int min_port,
                             int max_port, const std::string& username,
                             const std::string& password,
                             const std::string& magic_cookie) {
  return new RelayPort(thread, factory, network, ip, min_port, max_port,
                       username, password, magic_cookie);
}

RelayPort::RelayPort(talk_base::Thread* thread,
                     talk_base::PacketSocketFactory* factory,
                     talk_base::Network* network,
                     const talk_base::IPAddress& ip, int min_port,
                     int max_port, const std::string& username,
                     const std::string& password,
                     const std::string& magic_cookie)
    : Port(thread, RELAY_PORT_TYPE, factory, network, ip, min_port, max_port),
      ready_(false),
      magic_cookie_(magic_cookie),
      error_(0) {
  // Entry 0 starts with an any-IP destination, so the first payload sent through the port claims
  // it in SendTo.
  entries_.push_back(new RelayEntry(this, talk_base::SocketAddress()));
  set_username_fragment(username);
  set_password(password);
  // An empty cookie is replaced by the default, so magic_cookie_ always holds the bytes sent and
  // matched.
  if (magic_cookie_.empty())
    magic_cookie_.assign(TURN_MAGIC_COOKIE_VALUE,
                         sizeof(TURN_MAGIC_COOKIE_VALUE));
}

RelayPort::~RelayPort() {
  for (RelayEntry* entry : entries_) delete entry;
  // Drops any messages still queued for the port on its thread.
  thread()->Clear(this);
}

void RelayPort::AddServerAddress(const ProtocolAddress& addr) {
  // Behind an HTTPS proxy, SSL-TCP is the most likely to get through.
  if (addr.proto == PROTO_SSLTCP && (proxy().type == talk_base::PROXY_HTTPS ||
                                     proxy().type == talk_base::PROXY_UNKNOWN)) {
    // RelayEntry::Connect tries servers from index 0 upward, so putting SSL-TCP at the front makes
    // it the first one tried.
    server_addr_.push_front(addr);
  } else {
    server_addr_.push_back(addr);
  }
}

void RelayPort::AddExternalAddress(const ProtocolAddress& addr) {
  std::string proto_name = ProtoToString(addr.proto);
  // Duplicates are skipped because OnConnect runs on every successful ALLOCATE answer, keep-alives
  // included, and would otherwise add the same candidates again.
  for (const Candidate& c : candidates()) {
    if (c.address() == addr.address && c.protocol() == proto_name) {
      LOG_J(LS_INFO, this) << "Redundant relay address: " << proto_name
                           << " @ " << addr.address.ToString();
      return;
    }
  }
  AddAddress(addr.address, proto_name, false);
}

void RelayPort::SetReady() {
  if (!ready_) {
    ready_ = true;
    SignalAddressReady(this);
  }
}

const ProtocolAddress* RelayPort::ServerAddress(size_t index) const {
  // Returns null past the end, which is how Connect learns that every server has been tried.
  return index < server_addr_.size() ? &server_addr_[index] : nullptr;
}

bool RelayPort::HasMagicCookie(const char* data, size_t size) const {
  // Too short to reach the cookie: treated as a raw packet rather than a relay message.
  if (size < kMessageOffset + magic_cookie_.size()) return false;
  return memcmp(data + kMessageOffset, magic_cookie_.data(),
                magic_cookie_.size()) == 0;
}

void RelayPort::PrepareAddress() {
  // The first entry is the one that yields the port's candidates.
  entries_[0]->Connect();
  // Cleared so that SetReady will signal SignalAddressReady again on the next successful
  // allocation.
  ready_ = false;
}

Connection* RelayPort::CreateConnection(const Candidate& remote,
                                        CandidateOrigin origin) {
  // Only UDP candidates are reached through the relay, unless the peer
  // showed up on this very port.
  // A remote relay candidate pairs too: where neither side's UDP gets out,
  // relay to relay is the only path, and the pair's rank (the product of two
  // relay preferences) keeps it the last choice.
  if (remote.protocol() != "udp" && origin != ORIGIN_THIS_PORT) return nullptr;

  // Pairs the connection with the first local candidate whose protocol matches the remote's; if
  // none matches, candidate 0 is used.
  size_t index = 0;
  for (size_t i = 0; i < candidates().size(); ++i) {
    if (candidates()[i].protocol() == remote.protocol()) {
      index = i;
      break;
    }
  }
  Connection* conn = new ProxyConnection(this, index, remote);
  AddConnection(conn);
  return conn;
}

int RelayPort::SendTo(const void* data, size_t size,
                      const talk_base::SocketAddress& addr, bool payload) {
  // The entry for this destination; the first entry takes the first
  // destination of data.
  RelayEntry* entry = nullptr;
  for (RelayEntry* e : entries_) {
    // Only payload can claim the unassigned entry, so connectivity checks never bind entry 0 to a
    // destination.
    if (e->address().IsAnyIP() && payload) {
      entry = e;
      entry->set_address(addr);
      break;
    }
    if (e->address() == addr) {
      entry = e;
      break;
    }
  }

  // Data to a new destination gets an entry (and allocation) of its own.
  if (!entry && payload) {
    RelayEntry* e = new RelayEntry(this, addr);
    // The new entry starts at the server the first entry has reached rather than retrying failed
    // ones from index 0.
    if (!entries_.empty()) e->SetServerIndex(entries_[0]->ServerIndex());
    e->Connect();
    entries_.push_back(e);
  }

  // Until then, or for checks, the first entry carries it.
  if (!entry || !entry->connected()) {
    // A new entry is still allocating, so this packet goes through entry 0; if entry 0 has no
    // allocation either, the caller sees EWOULDBLOCK and nothing is sent.
    entry = entries_[0];
    if (!entry->connected()) {
      error_ = EWOULDBLOCK;
      return -1;
    }
  }

  int sent = entry->SendTo(data, size, addr);
  if (sent <= 0) {
    // SendPacket returns 0 with no connection; that counts as failure here as well.
    error_ = entry->GetError();
    return -1;
  }
  // The caller's byte count, not the size of the wrapped message.
  return static_cast<int>(size);
}

int RelayPort::SetOption(talk_base::Socket::Option opt, int value) {
  int result = 0;
  for (RelayEntry* entry : entries_) {
    if (entry->SetSocketOption(opt, value) < 0) {
      // Any failing entry makes the result -1, and error_ keeps the error of the last one that
      // failed.
      result = -1;
      error_ = entry->GetError();
    }
  }
  // Recorded so that connections opened later by Connect get the same options.
  options_.push_back(OptionValue(opt, value));
  return result;
}

void RelayPort::OnReadPacket(const char* data, size_t size,
                             const talk_base::SocketAddress& remote_addr) {
  // Packets from a known remote address go to its connection; any other sender goes to the base
  // Port.
  if (Connection* conn = GetConnection(remote_addr)) {
    conn->OnReadPacket(data, size);
  } else {
    Port::OnReadPacket(data, size, remote_addr);
  }
}

// RelayConnection

RelayConnection::RelayConnection(const ProtocolAddress* protocol_address,
                                 talk_base::AsyncPacketSocket* socket,
                                 talk_base::Thread* thread)
    : socket_(socket),
      protocol_address_(protocol_address),
      request_manager_(new StunRequestManager(thread)) {
  // The request manager's outgoing packets, including retransmits, go out on this socket to the
  // server address.
  request_manager_->SignalSendPacket.connect(this,
                                             &RelayConnection::OnSendPacket);
}

RelayConnection::~RelayConnection() {
  delete request_manager_;
  delete socket_;
}

int RelayConnection::SetSocketOption(talk_base::Socket::Option opt,
                                     int value) {
  // No socket counts as success.
  return socket_ ? socket_->SetOption(opt, value) : 0;
}

bool RelayConnection::CheckResponse(StunMessage* msg) {
  return request_manager_->CheckResponse(msg);
}

void RelayConnection::OnSendPacket(const void* data, size_t size,
                                   StunRequest* /*req*/) {
  int sent = socket_->SendTo(data, size, GetAddress());
  if (sent <= 0) {
    LOG(LS_VERBOSE) << "OnSendPacket: failed sending to "
                    << GetAddress().ToString() << " "
                    << strerror(socket_->GetError());
    // A zero-byte send would be neither success nor error.
    ASSERT(sent < 0);
  }
}

int RelayConnection::Send(const void* data, size_t size) {
  return socket_->SendTo(data, size, GetAddress());
}

void RelayConnection::SendAllocateRequest(RelayEntry* entry, int delay) {
  // The request is owned by the manager from here; with delay 0 it is the initial ALLOCATE, with
  // kKeepAliveDelay a keep-alive.
  request_manager_->SendDelayed(new AllocateRequest(entry, this), delay);
}

// RelayEntry

RelayEntry::RelayEntry(RelayPort* port, const talk_base::SocketAddress& ext_addr)
    : port_(port),
      ext_addr_(ext_addr),
      server_index_(0),
      connected_(false),
      locked_(false),
      current_connection_(nullptr),
      attempt_(0),
      error_(0) {}

RelayEntry::~RelayEntry() {
  delete current_connection_;
}

void RelayEntry::Connect() {
  // An entry that already has an allocation keeps its connection; only failures move it on.
  if (connected_) return;

  const ProtocolAddress* ra = port_->ServerAddress(server_index_);
  if (!ra) {
    LOG(LS_WARNING) << "No more relay addresses left to try";
    return;
  }

  if (current_connection_) {
    // Its socket may be emitting the signal that brought us here.
    port_->thread()->Dispose(current_connection_);
    current_connection_ = nullptr;
  }
  // Tags this attempt; time-outs posted for earlier attempts are ignored in OnMessage.
  ++attempt_;

  LOG(LS_INFO) << "Connecting to relay via " << ProtoToString(ra->proto)
               << " @ " << ra->address.ToString();

  talk_base::AsyncPacketSocket* socket = nullptr;
  if (ra->proto == PROTO_UDP) {
    socket = port_->socket_factory()->CreateUdpSocket(
        talk_base::SocketAddress(port_->ip(), 0), port_->min_port(),
        port_->max_port());
  } else if (ra->proto == PROTO_TCP || ra->proto == PROTO_SSLTCP) {
    socket = port_->socket_factory()->CreateClientTcpSocket(
        talk_base::SocketAddress(port_->ip(), 0), ra->address, port_->proxy(),
        port_->user_agent(), ra->proto == PROTO_SSLTCP);
  } else {
    LOG(LS_WARNING) << "Unknown protocol (" << ra->proto << ")";
  }

  if (!socket) {
    LOG(LS_WARNING) << "Socket creation failed";
    // Posted with no delay, so a failed socket moves to the next server through the same path as a
    // time-out.
    port_->thread()->Post(this, kMessageConnectTimeout,
                          new AttemptData(attempt_));
    return;
  }

  socket->SignalReadPacket.connect(this, &RelayEntry::OnReadPacket);
  current_connection_ = new RelayConnection(ra, socket, port_->thread());
  for (const RelayPort::OptionValue& option : port_->options())
    current_connection_->SetSocketOption(option.first, option.second);

  // UDP needs no handshake, so ALLOCATE goes out at once; TCP waits for OnSocketConnect and gets
  // kSoftConnectTimeoutMs to allocate.
  if (ra->proto == PROTO_UDP) {
    current_connection_->SendAllocateRequest(this, 0);
  } else {
    socket->SignalClose.connect(this, &RelayEntry::OnSocketClose);
    socket->SignalConnect.connect(this, &RelayEntry::OnSocketConnect);
    port_->thread()->PostDelayed(kSoftConnectTimeoutMs, this,
                                 kMessageConnectTimeout,
                                 new AttemptData(attempt_));
  }
}

void RelayEntry::OnConnect(const talk_base::SocketAddress& mapped_addr,
                           RelayConnection* /*connection*/) {
  LOG(LS_INFO) << "Relay allocate succeeded: " << ProtoToString(PROTO_UDP)
               << " @ " << mapped_addr.ToString();
  connected_ = true;
  // The one mapped address is advertised under all three protocol names.
  port_->AddExternalAddress(ProtocolAddress(mapped_addr, PROTO_UDP));
  port_->AddExternalAddress(ProtocolAddress(mapped_addr, PROTO_TCP));
  port_->AddExternalAddress(ProtocolAddress(mapped_addr, PROTO_SSLTCP));
  port_->SetReady();
}

int RelayEntry::SendTo(const void* data, size_t size,
                       const talk_base::SocketAddress& addr) {
  // Once the server has locked the entry to its own destination, data to that destination goes
  // without the SEND wrapping.
  if (locked_ && addr == ext_addr_) return SendPacket(data, size);

  StunMessage request;
  request.SetType(STUN_SEND_REQUEST);
  request.SetTransactionID(
      talk_base::CreateRandomString(kStunTransactionIdLength));

  StunByteStringAttribute* cookie =
      StunAttribute::CreateByteString(STUN_ATTR_MAGIC_COOKIE);
  cookie->CopyBytes(port_->magic_cookie().data(),
                    static_cast<uint16>(port_->magic_cookie().size()));
  request.AddAttribute(cookie);

  StunByteStringAttribute* username =
      StunAttribute::CreateByteString(STUN_ATTR_USERNAME);
  username->CopyBytes(port_->username_fragment().data(),
                      static_cast<uint16>(port_->username_fragment().size()));
  request.AddAttribute(username);

  StunAddressAttribute* dest =
      StunAttribute::CreateAddress(STUN_ATTR_DESTINATION_ADDRESS);
  dest->SetAddress(addr);
  request.AddAttribute(dest);

  // Asking for the lock on the entry's own destination.
  if (addr == ext_addr_) {
    StunUInt32Attribute* options =
        StunAttribute::CreateUInt32(STUN_ATTR_OPTIONS);
    // Asks the server for the lock; OnReadPacket sets locked_ when a SEND response echoes bit 0x1.
    options->SetValue(0x1);
    request.AddAttribute(options);
  }

  // The DATA length has 16 bits, and so has the whole message's on TCP: a
  // larger packet would corrupt the framing.
  if (kStunHeaderSize + request.length() + 4 + Padded(size) >
      kMaxMessageSize) {
    error_ = EMSGSIZE;
    return -1;
  }

  StunByteStringAttribute* payload =
      StunAttribute::CreateByteString(STUN_ATTR_DATA);
  payload->CopyBytes(data, static_cast<uint16>(size));
  request.AddAttribute(payload);

  talk_base::ByteBuffer buf;
  request.Write(&buf);
  return SendPacket(buf.Data(), buf.Length());
}

int RelayEntry::SendPacket(const void* data, size_t size) {
  // Returns 0 when there is no connection, which callers treat as a failed send.
  if (!current_connection_) return 0;
  int sent = current_connection_->Send(data, size);
  if (sent <= 0) error_ = current_connection_->GetError();
  return sent;
}

int RelayEntry::SetSocketOption(talk_base::Socket::Option opt, int value) {
  if (!current_connection_) return 0;
  int result = current_connection_->SetSocketOption(opt, value);
  if (result < 0) error_ = current_connection_->GetError();
  return result;
}

void RelayEntry::ScheduleKeepAlive() {
  // Without a connection nothing is scheduled and the allocation lapses.
  if (current_connection_)
    current_connection_->SendAllocateRequest(this, kKeepAliveDelay);
}

void RelayEntry::HandleConnectFailure(talk_base::AsyncPacketSocket* socket) {
  // A report about a socket that is no longer ours is stale.
  if (socket &&
      (!current_connection_ || socket != current_connection_->socket()))
    return;
  // Reports the server that failed before moving on.
  if (current_connection_)
    port_->SignalServerFailure(current_connection_->protocol_address());
  // Moves to the next server; Connect stops with a warning once the index runs past the list.
  ++server_index_;
  Connect();
}

void RelayEntry::OnMessage(talk_base::Message* pmsg) {
  ASSERT(pmsg->message_id == kMessageConnectTimeout);
  AttemptData* data = static_cast<AttemptData*>(pmsg->pdata);
  // Example: attempt 1 over TCP closes after one second and Connect starts attempt 2; attempt 1's
  // time-out then arrives carrying 1, which differs from 2, so it is ignored.
  bool current = data && data->attempt == attempt_;
  delete data;
  // The time-out of an attempt that already failed must not cut the next
  // one short, and one that allocated in time has not timed out (else new
  // entries, which start at this entry's server index, would skip a working
  // server).
  if (!current || connected_) return;

  if (current_connection_) {
    const ProtocolAddress* ra = current_connection_->protocol_address();
    LOG(LS_WARNING) << "Relay " << ra->proto << " connection to "
                    << ra->address.ToString() << " timed out";
    port_->SignalServerTimeout(ra);
    HandleConnectFailure(current_connection_->socket());
  } else {
    HandleConnectFailure(nullptr);
  }
}

void RelayEntry::OnSocketConnect(talk_base::AsyncPacketSocket* socket) {
  LOG(LS_INFO) << "relay tcp connected to "
               << socket->GetRemoteAddress().ToString();
  // TCP is up: the first ALLOCATE for this attempt.
  if (current_connection_) current_connection_->SendAllocateRequest(this, 0);
}

void RelayEntry::OnSocketClose(talk_base::AsyncPacketSocket* socket,
                               int error) {
  LOG_ERR_EX(LS_ERROR, error) << "Relay connection failed: socket closed";
  // The socket check in HandleConnectFailure ignores closes from sockets that have already been
  // replaced.
  HandleConnectFailure(socket);
}

void RelayEntry::OnReadPacket(talk_base::AsyncPacketSocket* socket,
                              const char* data, size_t size,
                              const talk_base::SocketAddress& remote_addr) {
  // Only the server may speak on the socket: over UDP anyone could
  // otherwise inject data indications, or raw packets once locked.
  if (!current_connection_ || socket != current_connection_->socket() ||
      (current_connection_->GetProtocol() == PROTO_UDP &&
       remote_addr != current_connection_->GetAddress())) {
    LOG(LS_WARNING) << "Dropping packet: unknown address";
    return;
  }

  // Without the cookie the packet is raw data, accepted only when locked and attributed to the
  // entry's destination.
  if (!port_->HasMagicCookie(data, size)) {
    if (locked_) {
      port_->OnReadPacket(data, size, ext_addr_);
    } else {
      LOG(LS_WARNING) << "Dropping packet: entry not locked";
    }
    return;
  }

  StunMessage msg;
  talk_base::ByteBuffer buf(data, size);
  if (!msg.Read(&buf)) {
    LOG(LS_INFO) << "Incoming packet was not STUN";
    return;
  }

  // An ALLOCATE answer is consumed by its request.
  if (current_connection_->CheckResponse(&msg)) return;

  if (msg.type() == STUN_SEND_RESPONSE) {
    const StunUInt32Attribute* options = msg.GetUInt32(STUN_ATTR_OPTIONS);
    // A SEND response without the lock bit leaves the entry unlocked, so later data stays wrapped.
    if (options && (options->value() & 0x1)) locked_ = true;
    return;
  }
  if (msg.type() != STUN_DATA_INDICATION) {
    LOG(LS_INFO) << "Received BAD stun type from server: " << msg.type();
    return;
  }

  const StunAddressAttribute* addr_attr =
      msg.GetAddress(STUN_ATTR_SOURCE_ADDRESS2);
  if (!addr_attr) {
    LOG(LS_INFO) << "Data indication has no source address";
    return;
  }
  if (addr_attr->family() != 1) {
    LOG(LS_INFO) << "Source address has bad family";
    return;
  }
  const StunByteStringAttribute* data_attr = msg.GetByteString(STUN_ATTR_DATA);
  if (!data_attr) {
    LOG(LS_INFO) << "Data indication has no data";
    return;
  }
  // The payload is attributed to the source address named in the indication, not to the server it
  // came from.
  port_->OnReadPacket(
      data_attr->bytes(), data_attr->length(),
      talk_base::SocketAddress(addr_attr->ipaddr(), addr_attr->port()));
}

// AllocateRequest

AllocateRequest::AllocateRequest(RelayEntry* entry,
                                 RelayConnection* connection)
    : entry_(entry), connection_(connection), start_time_(talk_base::Time()) {}

// ALLOCATE carries the same cookie and username fragment as SEND requests, so the server can match
// an entry's SEND to its allocation.
void AllocateRequest::Prepare(StunMessage* request) {
  request->SetType(STUN_ALLOCATE_REQUEST);

  StunByteStringAttribute* cookie =
      StunAttribute::CreateByteString(STUN_ATTR_MAGIC_COOKIE);
  const std::string& value = entry_->port()->magic_cookie();
  cookie->CopyBytes(value.data(), static_cast<uint16>(value.size()));
  request->AddAttribute(cookie);

  StunByteStringAttribute* username =
      StunAttribute::CreateByteString(STUN_ATTR_USERNAME);
  const std::string& fragment = entry_->port()->username_fragment();
  username->CopyBytes(fragment.data(), static_cast<uint16>(fragment.size()));
  request->AddAttribute(username);
}

int AllocateRequest::GetNextDelay() {
  // Delays for count_ 0 to 4 are 200, 200, 400, 800 and 1600; when count_ reaches 5, timeout_ is
  // set.
  int delay = 100 * std::max(2, count_ < 5 ? 1 << count_ : 32);
  count_ += 1;
  if (count_ == 5) timeout_ = true;
  return delay;
}

void AllocateRequest::OnResponse(StunMessage* response) {
  const StunAddressAttribute* addr_attr =
      response->GetAddress(STUN_ATTR_MAPPED_ADDRESS);
  if (!addr_attr) {
    LOG(LS_INFO) << "Allocate response missing mapped address.";
  } else if (addr_attr->family() != 1) {
    LOG(LS_INFO) << "Mapped address has bad family";
  } else {
    talk_base::SocketAddress addr(addr_attr->ipaddr(), addr_attr->port());
    // The connection argument is not used by OnConnect; the mapped address alone makes the entry
    // connected.
    entry_->OnConnect(addr, connection_);
  }
  // Every answer keeps the allocation alive.
  entry_->ScheduleKeepAlive();
}

void AllocateRequest::OnErrorResponse(StunMessage* response) {
  const StunErrorCodeAttribute* attr = response->GetErrorCode();
  if (!attr) {
    LOG(LS_INFO) << "Bad allocate response error code";
  } else {
    LOG(LS_INFO) << "Allocate error response:"
                 << " code=" << attr->error_code() << " reason='"
                 << attr->reason() << "'";
  }
  // Errors lead to a retry only while this request is under kRetryTimeout old; later errors
  // schedule nothing and the allocation lapses.
  if (talk_base::TimeSince(start_time_) <= kRetryTimeout)
    entry_->ScheduleKeepAlive();
}

void AllocateRequest::OnTimeout() {
  LOG(LS_INFO) << "Allocate request timed out";
  // After the last retransmit goes unanswered, the entry moves to the next server; a socket
  // already replaced makes this a no-op.
  entry_->HandleConnectFailure(connection_->socket());
}

}  // namespace cricket
