/*
 * Finds the public address of a UDP socket by asking a STUN server, and routes the socket's
 * incoming datagrams until a port built on it takes the socket over. Start posts initialisation to
 * the channel's thread, which opens and binds the socket, starts a blocking receive thread and
 * sends a binding request through the request manager, resolving the server name first when
 * needed. The receive thread posts the server's datagrams back to the channel's thread, where the
 * request manager matches them to pending requests; other datagrams go to SignalReadPacket once an
 * address is known, or are parsed as STUN binding requests before that. Each response reports the
 * mapped address and schedules the next keep-alive request, while errors and time-outs raise
 * SignalAddressError and chain a retry. OnPortReady or OnPortEstabish ends the receive loop and
 * stops SendTo, leaving the socket to its new reader.
 */
#include "rkcore/src/rkcore/jni/rkp2p/rkstun.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "talk/base/asyncresolver.h"
#include "talk/base/bytebuffer.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace RKP2P {

namespace {

// recvfrom on a datagram socket discards what does not fit, so a datagram over 1024 bytes reaches
// the handlers cut to this size.
const size_t kRecvBufferSize = 1024;
// Milliseconds from a response or error response to the next keep-alive request.
const int kKeepAliveDelay = 10000;
// Milliseconds before a request that timed out is sent anew.
const int kRetryDelay = 50;
// A request older than this, in milliseconds from its own construction, starts no successor when
// it fails; see Chain.
const uint32 kMaxRequestAge = 50000;

uint64_t AddressKey(const talk_base::SocketAddress& addr) {
  if (addr.IsUnresolvedIP() || addr.ipaddr().family() != AF_INET)
    return 0;
  return (static_cast<uint64_t>(addr.ipaddr().v4AddressAsHostOrderInteger())
          << 16) |
         addr.port() | (1ull << 48);
}

// A server datagram on its way to the channel's thread.
struct PacketData : public talk_base::MessageData {
  // Copies the bytes because the receive thread reuses its buffer for the next datagram as soon as
  // the post returns.
  PacketData(const char* data, size_t size) : bytes(data, size) {}
  std::string bytes;
};

}  // namespace

// A null local_ip or server becomes an empty string; an empty local_ip later binds to any address.
// The request manager runs on `thread`, and its outgoing packets reach OnSendPacket.
RKStun::RKStun(const char* local_ip, int local_port, const char* server,
               talk_base::Thread* thread)
    : local_ip_(local_ip ? local_ip : ""),
      local_port_(local_port),
      server_(server ? server : ""),
      address_known_(false),
      port_ready_(false),
      port_established_(false),
      thread_(thread),
      running_(false),
      receiving_(false),
      socket_(-1),
      server_key_(0),
      requests_(thread),
      resolver_(NULL),
      error_(0) {
  requests_.SignalSendPacket.connect(this, &RKStun::OnSendPacket);
}

// The receive thread is joined and the socket closed before pending requests are cleared; the
// resolver is disconnected before it is destroyed so its completion no longer reaches
// OnResolveResult.
RKStun::~RKStun() {
  UnintStun();
  requests_.Clear();
  if (resolver_ != NULL) {
    resolver_->SignalWorkDone.disconnect(this);
    resolver_->Destroy(false);
    resolver_ = NULL;
  }
}

// Returns false only when there is no thread; the work runs later on that thread, so a socket
// failure in InitStun is not reported through this result.
bool RKStun::Start() {
  if (thread_ == NULL)
    return false;
  thread_->Post(this, MSG_INIT);
  return true;
}

void RKStun::OnMessage(talk_base::Message* msg) {
  if (msg->message_id == MSG_INIT) {
    InitStun();
  } else if (msg->message_id == MSG_SERVER_PACKET) {
    // Taking pdata out of the message hands it to data alone, so it is freed once, here.
    std::unique_ptr<PacketData> data(static_cast<PacketData*>(msg->pdata));
    msg->pdata = NULL;
    if (data)
      requests_.CheckResponse(data->bytes.data(), data->bytes.size());
  }
}

// Empty until the first final mapped address arrives in AddAddress.
std::string RKStun::GlobalAddress() const { return mapped_address_; }

void RKStun::OnPortReady() {
  LOG(LS_INFO) << "RKStun::OnPortReady";
  // The receive loop ends at its next test and SendTo refuses from now on, since the port now
  // reads and writes the socket.
  port_ready_ = true;
}

void RKStun::OnPortEstabish() {
  LOG(LS_INFO) << "RKStun::OnPortEstabish";
  port_established_ = true;
}

// Reports the port actually bound, which differs from local_port_ when that was 0; gives 0 when
// there is no socket, getsockname fails or the socket is still unbound.
int RKStun::BoundPort() const {
  if (socket_ < 0)
    return 0;
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

void RKStun::InitStun() {
  if (socket_ >= 0)
    return;  // a second Start
  address_known_ = false;
  port_ready_ = false;
  port_established_ = false;
  // A host name leaves server_addr_ unresolved and server_key_ 0, so no datagram counts as the
  // server's until OnResolveResult fills both in.
  server_addr_.FromString(server_);
  server_key_ = AddressKey(server_addr_);

  // UDT reads this socket later, and may read it by mistake sooner (see
  // OpenDatagramSocket).
  socket_ = OpenDatagramSocket(AF_INET);
  if (socket_ < 0) {
    LOG_ERR(LS_ERROR) << "socket";
    return;
  }
  // Only a port the caller names may be shared. With SO_REUSEADDR a port
  // the system picks can be one another of our sockets still holds (a live
  // channel's, or one UDT has not let go of yet): UDT would then join this
  // socket to the older one's multiplexer, which reads the older descriptor,
  // while the system hands the port's datagrams to the socket bound last.
  if (local_port_ != 0) {
    int one = 1;
    if (setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
      perror("setsockopt(...,SO_REUSEADDR,...)");
  }

  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // AI_PASSIVE with a null host gives the wildcard address, and port "0" lets the system choose
  // one.
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  std::string port = std::to_string(local_port_);
  addrinfo* res = NULL;
  if (getaddrinfo(local_ip_.empty() ? NULL : local_ip_.c_str(), port.c_str(),
                  &hints, &res) == 0 &&
      res != NULL) {
    (void)::bind(socket_, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
  } else {
    // Left unbound: the first send binds it to a free port on any address.
    LOG(LS_WARNING) << "RKStun: no local address " << local_ip_;
  }

  // running_ must be true before the thread's first loop test, and receiving_ tells StopReceiving
  // that the thread still reads the socket.
  running_ = true;
  receiving_ = true;
  recv_thread_ = std::thread(&RKStun::UdpSocketRecvThread, this);
  PrepareAddress();
}

// The receive thread is joined before the descriptor is closed.
void RKStun::UnintStun() {
  StopReceiving();
  if (socket_ >= 0)
    ::close(socket_);
  socket_ = -1;
}

void RKStun::StopReceiving() {
  // running_ is cleared first, so when shutdown makes recvfrom return 0 the loop, which handles a
  // zero return in neither branch, finds it false and ends.
  running_ = false;
  if (recv_thread_.joinable()) {
    // A blocked recvfrom is woken by shutdown; a loop that ended because the
    // port took the socket over is left alone, since UDT now reads it.
    if (receiving_)
      ::shutdown(socket_, SHUT_RD);
    recv_thread_.join();
  }
}

// A host name is resolved first and OnResolveResult calls back here; a resolved address gets a
// keep-alive binding request at once.
void RKStun::PrepareAddress() {
  if (server_addr_.IsUnresolvedIP()) {
    ResolveStunAddress();
  } else {
    requests_.Send(new StunPortBindingRequest(this, true, server_addr_));
  }
}

void RKStun::ResolveStunAddress() {
  // One lookup per object: resolver_ stays set after it completes, so a later call does nothing.
  if (resolver_ != NULL)
    return;
  resolver_ = new talk_base::AsyncResolver();
  resolver_->SignalWorkDone.connect(this, &RKStun::OnResolveResult);
  resolver_->set_address(server_addr_);
  resolver_->Start();
}

void RKStun::OnResolveResult(talk_base::SignalThread* thread) {
  if (thread != resolver_)
    return;
  if (resolver_->error() != 0) {
    LOG(LS_WARNING) << "StunPort: stun host lookup received error "
                    << resolver_->error();
    SignalAddressError(this);
  }
  // The resolved address replaces the name, and the key is recomputed so IsFromServer recognises
  // the server's replies.
  server_addr_ = resolver_->address();
  server_key_ = AddressKey(server_addr_);
  PrepareAddress();
}

void RKStun::AddAddress(const talk_base::SocketAddress& address,
                        const std::string& /*protocol*/, bool final) {
  // The only call in this file, from a binding response, passes true.
  if (!final)
    return;
  address_known_ = true;
  std::string text = address.ToString();
  // Keep-alive responses reporting the same mapping fire nothing; a changed mapping, such as the
  // NAT moving from port 40000 to 40001, updates mapped_address_ and signals again with the socket
  // descriptor.
  if (text != mapped_address_) {
    printf("Got global addr: %s\n", text.c_str());
    mapped_address_ = text;
    SignalAddressReady(this, socket_);
  }
}

// Every request this file queues is a StunPortBindingRequest, which is what makes the cast hold;
// the packet goes to the address that request captured, and is dropped once the socket is closed.
void RKStun::OnSendPacket(const void* data, size_t size,
                          cricket::StunRequest* request) {
  StunPortBindingRequest* binding =
      static_cast<StunPortBindingRequest*>(request);
  if (socket_ < 0)
    return;
  sockaddr_in to;
  binding->server_addr().ToSockAddr(&to);
  if (::sendto(socket_, data, size, 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) < 0) {
    LOG_ERR(LS_ERROR) << "sendto";
  }
}

// Static entry for the std::thread, which discards its int result.
int RKStun::UdpSocketRecvThread(void* rkstun) {
  if (rkstun != NULL)
    static_cast<RKStun*>(rkstun)->UdpSocketRecv();
  return 0;
}

// Runs on its own thread until running_ is cleared or the port takes the socket over; the flags
// are tested only between receives, so a change is noticed when recvfrom returns with a datagram,
// the read time-out or a shutdown.
void RKStun::UdpSocketRecv() {
  char buffer[kRecvBufferSize];
  while (running_ && !port_ready_ && !port_established_) {
    sockaddr_in from;
    socklen_t from_len = sizeof(from);
    ssize_t n = ::recvfrom(socket_, buffer, sizeof(buffer), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n > 0) {
      talk_base::SocketAddress sender;
      sender.FromSockAddr(from);
      OnUDPSocketReadPacket(buffer, static_cast<size_t>(n), sender);
    } else if (n < 0) {
      // The socket's read time-out: nothing arrived, the flags are tested
      // again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        continue;
      printf("recvfrom error %d\n", errno);
      // A closed or non-socket descriptor cannot recover, so the loop ends.
      if (errno == EBADF || errno == ENOTSOCK)
        break;
      // Keeps a persistent error from spinning; the flags are tested again.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Tells StopReceiving that the loop has ended and shutdown is not to be called.
  receiving_ = false;
}

// False whenever the key is 0: before the server name is resolved, or when the server is not IPv4.
bool RKStun::IsFromServer(const talk_base::SocketAddress& from) const {
  uint64_t key = server_key_;
  return key != 0 && key == AddressKey(from);
}

void RKStun::OnUDPSocketReadPacket(const char* data, size_t size,
                                   const talk_base::SocketAddress& from) {
  // Matching is by exact address and port through AddressKey.
  if (IsFromServer(from)) {
    // The request manager belongs to the channel's thread.
    if (thread_ != NULL)
      thread_->Post(this, MSG_SERVER_PACKET, new PacketData(data, size));
    return;
  }
  // Prints the payload only up to its first NUL byte, as strnlen bounds it.
  printf("OnUDPSocketReadPacket %.*s from %s\n",
         static_cast<int>(strnlen(data, size)), data, from.ToString().c_str());
  // Before the mapped address is known, a peer's datagram is tried as a STUN binding request;
  // afterwards it goes to SignalReadPacket's slots unparsed.
  if (address_known_) {
    printf("RKStun::OnReadPacket\n");
    SignalReadPacket(this, data, size, from);
  } else {
    printf("RKStun::OnReadPacket failed\n");
    OnReadPacket(data, size, from);
  }
}

// Routes datagrams from an AsyncPacketSocket as OnUDPSocketReadPacket does, without the printing.
void RKStun::OnSocketReadPacket(talk_base::AsyncPacketSocket*,
                                const char* data, size_t size,
                                const talk_base::SocketAddress& from) {
  if (IsFromServer(from)) {
    if (thread_ != NULL)
      thread_->Post(this, MSG_SERVER_PACKET, new PacketData(data, size));
  } else if (address_known_) {
    SignalReadPacket(this, data, size, from);
  } else {
    OnReadPacket(data, size, from);
  }
}

void RKStun::OnReadPacket(const char* data, size_t size,
                          const talk_base::SocketAddress& from) {
  cricket::StunMessage* msg = NULL;
  std::string remote_username;
  if (!GetStunMessage(data, size, from, &msg, &remote_username))
    return;
  if (msg == NULL)
    return;
  // Only a binding request with a username comes back.
  SignalUnknownAddress(this, from, msg, remote_username, false);
  // A connected slot takes msg over; only with no slot connected is it freed here.
  if (SignalUnknownAddress.is_empty())
    delete msg;
}

// Returns true on every path; *out_msg is set only for a binding request carrying a username, and
// the caller then owns it. Responses and error responses are only logged.
bool RKStun::GetStunMessage(const char* data, size_t size,
                            const talk_base::SocketAddress& from,
                            cricket::StunMessage** out_msg,
                            std::string* out_username) {
  *out_msg = NULL;
  out_username->clear();
  std::unique_ptr<cricket::StunMessage> stun(new cricket::StunMessage());
  talk_base::ByteBuffer buf(data, size);
  // Bytes left after a parsed message make the datagram count as non-STUN.
  if (!stun->Read(&buf) || buf.Length() > 0) {
    LOG(LS_ERROR) << "Jingle:" << ToString()
                  << ": Received non-STUN packet from unknown address ("
                  << from.ToString() << ")";
    return true;
  }
  const cricket::StunByteStringAttribute* username =
      stun->GetByteString(cricket::STUN_ATTR_USERNAME);
  switch (stun->type()) {
    case cricket::STUN_BINDING_REQUEST:
      if (username == NULL) {
        LOG(LS_ERROR) << "Jingle:" << ToString()
                      << ": Received STUN request without username from "
                      << from.ToString();
        return true;
      }
      *out_username = username->GetString();
      *out_msg = stun.release();
      return true;
    case cricket::STUN_BINDING_RESPONSE:
    case cricket::STUN_BINDING_ERROR_RESPONSE:
      if (username == NULL) {
        LOG(LS_ERROR) << "Jingle:" << ToString()
                      << ": Received STUN response without username from "
                      << from.ToString();
        return true;
      }
      if (stun->type() == cricket::STUN_BINDING_ERROR_RESPONSE) {
        const cricket::StunErrorCodeAttribute* error = stun->GetErrorCode();
        if (error != NULL) {
          LOG(LS_ERROR) << "Jingle:" << ToString()
                        << ": Received STUN binding error:"
                        << " class=" << static_cast<int>(error->error_class())
                        << " number=" << static_cast<int>(error->number())
                        << " reason='" << error->reason() << "'"
                        << " from " << from.ToString();
          LOG(LS_ERROR) << "Jingle:" << ToString()
                        << ": Received unexpected STUN message type ("
                        << stun->type() << ") from unknown address ("
                        << from.ToString() << ")";
        } else {
          LOG(LS_ERROR) << "Jingle:" << ToString()
                        << ": Received STUN binding error without a error "
                        << "code from " << from.ToString();
        }
      }
      return true;
    default:
      LOG(LS_ERROR) << "Jingle:" << ToString()
                    << ": Received STUN packet with invalid type ("
                    << stun->type() << ") from " << from.ToString();
      return true;
  }
}

int RKStun::SendTo(const void* data, size_t size,
                   const talk_base::SocketAddress& to, bool) {
  // Once the port is ready or established it owns the socket, so nothing more is sent from here
  // and -1 comes back.
  if (port_ready_ || port_established_ || socket_ < 0)
    return -1;
  sockaddr_in addr;
  to.ToSockAddr(&addr);
  int sent = static_cast<int>(::sendto(socket_, data, size, 0,
                                       reinterpret_cast<sockaddr*>(&addr),
                                       sizeof(addr)));
  if (sent < 0) {
    // errno is kept in error_ for reading after a -1.
    error_ = errno;
    LOG(LS_ERROR) << "Jingle:" << ToString() << ": UDP send of " << size
                  << " bytes failed with error " << error_;
  }
  return sent;
}

// Answers a peer's binding request: the reply repeats the request's transaction ID and username
// and reports `to` as the mapped address. A request without a username gets no reply.
void RKStun::SendBindingResponse(cricket::StunMessage* request,
                                 const talk_base::SocketAddress& to) {
  const cricket::StunByteStringAttribute* username =
      request->GetByteString(cricket::STUN_ATTR_USERNAME);
  if (username == NULL)
    return;
  cricket::StunMessage response;
  response.SetType(cricket::STUN_BINDING_RESPONSE);
  response.SetTransactionID(request->transaction_id());
  cricket::StunByteStringAttribute* name =
      cricket::StunAttribute::CreateByteString(cricket::STUN_ATTR_USERNAME);
  name->CopyBytes(username->bytes(), username->length());
  response.AddAttribute(name);
  cricket::StunAddressAttribute* mapped =
      cricket::StunAttribute::CreateAddress(cricket::STUN_ATTR_MAPPED_ADDRESS);
  mapped->SetIP(to.ipaddr());
  mapped->SetPort(to.port());
  response.AddAttribute(mapped);
  talk_base::ByteBuffer buf;
  response.Write(&buf);
  if (SendTo(buf.Data(), buf.Length(), to, false) < 0) {
    LOG(LS_ERROR) << "Jingle:" << ToString()
                  << ": Failed to send STUN ping response to "
                  << to.ToString();
  }
}

// Builds the reply as SendBindingResponse does, but carries code and reason in an error-code
// attribute in place of the mapped address.
void RKStun::SendBindingErrorResponse(cricket::StunMessage* request,
                                      const talk_base::SocketAddress& to,
                                      int code, const std::string& reason) {
  const cricket::StunByteStringAttribute* username =
      request->GetByteString(cricket::STUN_ATTR_USERNAME);
  if (username == NULL)
    return;
  cricket::StunMessage response;
  response.SetType(cricket::STUN_BINDING_ERROR_RESPONSE);
  response.SetTransactionID(request->transaction_id());
  cricket::StunByteStringAttribute* name =
      cricket::StunAttribute::CreateByteString(cricket::STUN_ATTR_USERNAME);
  name->CopyBytes(username->bytes(), username->length());
  response.AddAttribute(name);
  cricket::StunErrorCodeAttribute* error =
      cricket::StunAttribute::CreateErrorCode();
  error->SetErrorCode(code);
  error->SetReason(reason);
  response.AddAttribute(error);
  talk_base::ByteBuffer buf;
  response.Write(&buf);
  SendTo(buf.Data(), buf.Length(), to, false);
  LOG(LS_INFO) << "Jingle:" << ToString()
               << ": Sending STUN binding error: reason=" << reason << " to "
               << to.ToString();
}

// start_time_ is each request's own creation time, which Chain uses to bound retries.
StunPortBindingRequest::StunPortBindingRequest(
    RKStun* stun, bool keep_alive, const talk_base::SocketAddress& server)
    : stun_(stun),
      keep_alive_(keep_alive),
      server_addr_(server),
      start_time_(talk_base::Time()) {}

void StunPortBindingRequest::Prepare(cricket::StunMessage* request) {
  request->SetType(cricket::STUN_BINDING_REQUEST);
}

void StunPortBindingRequest::OnResponse(cricket::StunMessage* response) {
  const cricket::StunAddressAttribute* addr =
      response->GetAddress(cricket::STUN_ATTR_MAPPED_ADDRESS);
  if (addr == NULL) {
    LOG(LS_ERROR) << "Binding response missing mapped address.";
  } else if (addr->family() != 1) {
    LOG(LS_ERROR) << "Binding address has bad family";
  } else {
    stun_->AddAddress(talk_base::SocketAddress(addr->ipaddr(), addr->port()),
                      "udp", true);
  }
  // A keep-alive request schedules the next one after any response, even one without a usable
  // address, and without the age check Chain applies.
  if (keep_alive_) {
    stun_->requests_.SendDelayed(
        new StunPortBindingRequest(stun_, true, server_addr_),
        kKeepAliveDelay);
  }
}

void StunPortBindingRequest::OnErrorResponse(cricket::StunMessage* response) {
  const cricket::StunErrorCodeAttribute* attr = response->GetErrorCode();
  if (attr != NULL) {
    LOG(LS_ERROR) << "Binding error response:"
                  << " class=" << static_cast<int>(attr->error_class())
                  << " number=" << static_cast<int>(attr->number())
                  << " reason='" << attr->reason() << "'";
  } else {
    LOG(LS_ERROR) << "Bad allocate response error code";
  }
  stun_->SignalAddressError(stun_);
  Chain(kKeepAliveDelay);
}

// Time-outs retry after kRetryDelay, while error responses wait the keep-alive delay.
void StunPortBindingRequest::OnTimeout() {
  stun_->SignalAddressError(stun_);
  Chain(kRetryDelay);
}

// Sends a replacement only for keep-alive requests whose age at failure is at most kMaxRequestAge.
// Example: a request made at t=0 that times out at t=9000 ms chains a new one at t=9050 with a
// fresh start time; one failing at t=51000 ends the chain.
void StunPortBindingRequest::Chain(int delay) {
  if (keep_alive_ &&
      talk_base::TimeDiff(talk_base::Time(), start_time_) <=
          static_cast<int>(kMaxRequestAge)) {
    stun_->requests_.SendDelayed(
        new StunPortBindingRequest(stun_, true, server_addr_), delay);
  }
}

}  // namespace RKP2P
