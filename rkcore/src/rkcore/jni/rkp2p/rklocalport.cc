/*
 * Implements the local port over UDT. A listener binds a UDP socket of its own and listens, and
 * its worker accepts one connection and then drops the listener; a connector's worker creates a
 * UDT socket and connects it to the stored peer. Each socket is registered under mu_, so ClosePort
 * can close whatever the worker is blocked in, and a socket registered after closing began is
 * closed at once. The receive loop raises SignalPortRead per chunk read and SignalPortClose when
 * it ends.
 */
#include "rkcore/src/rkcore/jni/rkp2p/rkbaseport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>
#include <udt/udt.h>

#include <set>
#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "talk/base/logging.h"

namespace RKP2P {

namespace {

const int BUF_READ_SIZE = 65536;
const int kEventReadSize = 65535;
const int kEpollWaitMs = 3000;

// Resolves IPv4 stream addresses, returning nullptr on failure. A null host with AI_PASSIVE gives
// the wildcard address, a null service gives port 0, and both null fail.
addrinfo* Lookup(const char* host, const char* service) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, service, &hints, &res) != 0)
    return nullptr;
  return res;
}

}  // namespace

RKLocalPort::RKLocalPort(bool server)
    : RKBasePort(server),
      closing_(false),
      listen_socket_(0),
      connect_socket_(0),
      data_socket_(0),
      event_receive_(false) {}

RKLocalPort::~RKLocalPort() { ClosePort(); }

void RKLocalPort::SetUDTSocketOpt(int udt_socket) {
  ApplyChannelOptions(udt_socket);
}

// On false the socket is already closed and must not be used, because it was never stored where
// ClosePort could find it.
bool RKLocalPort::Keep(int* slot, int udt_socket) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) {
    CloseNow(udt_socket);
    return false;
  }
  *slot = udt_socket;
  return true;
}

void RKLocalPort::Forget(int* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (*slot != 0)
    CloseNow(*slot);
  *slot = 0;
}

bool RKLocalPort::LocalBind() {
  // Port 0 becomes a null service, so the address resolves with port 0 and bind lets the system
  // choose; getsockname below reads the chosen port back into local_port_.
  std::string service = local_port_ != 0 ? std::to_string(local_port_) : "";
  addrinfo* res = Lookup(local_ip_.empty() ? nullptr : local_ip_.c_str(),
                         service.empty() ? nullptr : service.c_str());
  if (res == nullptr)
    return false;
  UDTSOCKET serv = UDT::socket(res->ai_family, res->ai_socktype,
                               res->ai_protocol);
  int udp_buf = 65534;
  UDT::setsockopt(serv, 0, UDP_RCVBUF, &udp_buf, sizeof(udp_buf));
  UDT::setsockopt(serv, 0, UDP_SNDBUF, &udp_buf, sizeof(udp_buf));
  // The UDP socket is ours so its listener can be made deaf before UDT
  // lets go of it (see UDTLibrary); UDT closes the descriptor it is given.
  int udp = OpenDatagramSocket(res->ai_family);
  bool bound_udp = udp >= 0 && ::bind(udp, res->ai_addr, res->ai_addrlen) == 0;
  if (!bound_udp || UDT::bind2(serv, udp) == UDT::ERROR) {
    LOG(LS_ERROR) << "local port bind error: "
                  << (bound_udp ? UDTErrorText() : strerror(errno));
    if (udp >= 0)
      ::close(udp);
    CloseNow(serv);
    freeaddrinfo(res);
    return false;
  }
  freeaddrinfo(res);
  sockaddr_in bound;
  int len = sizeof(bound);
  if (UDT::getsockname(serv, reinterpret_cast<sockaddr*>(&bound), &len) !=
      UDT::ERROR)
    local_port_ = ntohs(bound.sin_port);
  // Registered before listening so a concurrent ClosePort can close it; if closing already began,
  // Keep has closed serv and the bind fails.
  if (!Keep(&listen_socket_, serv))
    return false;
  if (StartListening(serv, 10, udp) == UDT::ERROR) {
    LOG(LS_ERROR) << "listen: " << UDTErrorText();
    Forget(&listen_socket_);
    return false;
  }
  return true;
}

// Blocks in accept without mu_ held, so ClosePort can close the listener; accept then fails, the
// worker leaves through Forget, established_ stays false, and Run raises no close.
void RKLocalPort::SocketListen() {
  int serv;
  {
    std::lock_guard<std::mutex> lock(mu_);
    serv = listen_socket_;
  }
  if (serv == 0)
    return;
  char addr[128];
  int addr_len = sizeof(addr);
  UDTSOCKET conn = UDT::accept(serv, reinterpret_cast<sockaddr*>(addr),
                               &addr_len);
  if (conn == UDT::INVALID_SOCK) {
    LOG(LS_ERROR) << "accept: " << UDTErrorText();
    Forget(&listen_socket_);
    return;
  }
  char host[1025];
  char service[32];
  if (getnameinfo(reinterpret_cast<sockaddr*>(addr), addr_len, host,
                  sizeof(host), service, sizeof(service),
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    LOG(LS_INFO) << "new connection: " << host << ":" << service;
  }
  SetUDTSocketOpt(conn);
  bool kept;
  {
    // Checked under the lock ClosePort takes: either ClosePort finds conn in data_socket_ and
    // closes it, or this sees closing_ and closes it itself.
    std::lock_guard<std::mutex> lock(mu_);
    kept = !closing_;
    if (kept) {
      data_socket_ = conn;
      established_ = true;
    } else {
      CloseNow(conn);
    }
  }
  // Exactly one peer: a second attempt finds no listener.
  Forget(&listen_socket_);
  if (kept)
    SignalPortEstablished();
}

bool RKLocalPort::SocketCreate() {
  // Only the family, socket type and protocol of the result are used; the new socket is not bound
  // here.
  addrinfo* res = Lookup(nullptr, "9000");
  if (res == nullptr)
    return false;
  UDTSOCKET sock = UDT::socket(res->ai_family, res->ai_socktype,
                               res->ai_protocol);
  freeaddrinfo(res);
  if (sock == UDT::INVALID_SOCK || !Keep(&connect_socket_, sock))
    return false;
  SetUDTSocketOpt(sock);
  return true;
}

void RKLocalPort::SocketConnect() {
  int sock;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sock = connect_socket_;
  }
  if (sock == 0)
    return;  // nothing to connect with; the channel times out
  std::string service = std::to_string(peer_port_);
  addrinfo* res = Lookup(peer_ip_.c_str(), service.c_str());
  printf("connect to: %s:%d\n", peer_ip_.c_str(), peer_port_);
  if (res == nullptr) {
    printf("connect %s:%d error no address\n", peer_ip_.c_str(), peer_port_);
    Forget(&connect_socket_);
    return;
  }
  // Blocks without mu_ held; ClosePort closing the socket makes it fail, and Forget then finds the
  // slot already 0.
  int rc = UDT::connect(sock, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc == UDT::ERROR) {
    printf("connect %s:%d error %s\n", peer_ip_.c_str(), peer_port_,
           UDTErrorText().c_str());
    Forget(&connect_socket_);
    return;
  }
  printf("connect %s:%d succeed \n", peer_ip_.c_str(), peer_port_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_)
      return;  // ClosePort closed it
    connect_socket_ = 0;
    data_socket_ = sock;
    established_ = true;
  }
  SignalPortEstablished();
}

// Each recv delivers at most BUF_READ_SIZE bytes, so a 2,100,000-byte write arrives in at least 33
// reads. The loop ends on a recv error, as when either end closes the socket, then closes any
// socket still registered and raises SignalPortClose once.
void RKLocalPort::SocketReceive() {
  if (event_receive_) {
    SocketReceiveEx();
    return;
  }
  std::vector<char> buffer(BUF_READ_SIZE);
  while (data_socket_ != 0 && running_ && established_) {
    int n = UDT::recv(data_socket_, buffer.data(), BUF_READ_SIZE, 0);
    if (n == UDT::ERROR) {
      LOG(LS_ERROR) << "UDT::recv error: " << UDTErrorText();
      running_ = false;
      break;
    }
    if (n > 0)
      SignalPortRead(this, buffer.data(), n);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // exchange(0) under mu_ lets exactly one of this and ClosePort close the socket.
    int sock = data_socket_.exchange(0);
    if (sock != 0)
      CloseNow(sock);
  }
  SignalPortClose();
}

// A wait that times out or fails only logs and loops, so the loop ends only when running_ is
// cleared. The first successful wait raises SignalPortEstablished once more, besides the one
// raised on accept or connect.
void RKLocalPort::SocketReceiveEx() {
  int eid = UDT::epoll_create();
  int events = UDT_EPOLL_IN;
  UDT::epoll_add_usock(eid, data_socket_, &events);
  std::vector<char> buffer(kEventReadSize);
  while (running_) {
    std::set<UDTSOCKET> readable;
    int rc = UDT::epoll_wait(eid, &readable, nullptr, kEpollWaitMs);
    if (rc < 1) {
      LOG(LS_ERROR) << "UDT::epoll_wait error: " << UDTErrorText();
      continue;
    }
    if (!first_event_) {
      first_event_ = true;
      SignalPortEstablished();
    }
    if (readable.empty())
      continue;
    int n = UDT::recv(*readable.begin(), buffer.data(), kEventReadSize, 0);
    if (n == UDT::ERROR) {
      LOG(LS_WARNING) << "UDT::recv error: " << UDTErrorText();
      // A broken connection stays readable: end instead of spinning.
      if (UDT::getsockstate(*readable.begin()) != CONNECTED)
        running_ = false;
      continue;
    }
    LOG(LS_INFO) << "UDT::recv size: " << n;
    if (n > 0)
      SignalPortRead(this, buffer.data(), n);
  }
  UDT::epoll_release(eid);
  SignalPortClose();
}

// Returns 0 for empty or null input, -1 with no connection or on any failed send, else length. It
// loops because a send may take fewer bytes than asked; bytes sent before a failure are not
// reported.
int RKLocalPort::WriteToPort(const char* data, int length) {
  if (length <= 0 || data == nullptr)
    return 0;
  int sock = data_socket_;
  if (sock == 0)
    return -1;
  int done = 0;
  while (done < length) {
    int n = UDT::send(sock, data + done, length - done, 0);
    if (n == UDT::ERROR || n <= 0) {
      LOG(LS_ERROR) << "UDT::send pay_load error: " << UDTErrorText();
      return -1;
    }
    done += n;
    if (done < length)
      LOG(LS_WARNING) << "UDT::send pay_load more: " << length - done;
  }
  return length;
}

// The worker may be blocked in accept, connect or recv on one of these sockets; closing them first
// lets the base join return. A second call finds nothing to close or join.
void RKLocalPort::ClosePort() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    if (listen_socket_ != 0)
      CloseNow(listen_socket_);
    listen_socket_ = 0;
    // A connecting socket is closed too, so the worker's connect returns
    // now instead of after UDT's own time-out.
    if (connect_socket_ != 0)
      CloseNow(connect_socket_);
    connect_socket_ = 0;
    int sock = data_socket_.exchange(0);
    if (sock != 0)
      CloseNow(sock);
  }
  RKBasePort::ClosePort();
}

}  // namespace RKP2P
