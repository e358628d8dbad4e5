/*
 * Punches a UDP hole to a peer over the STUN client's socket, then carries length-framed data over
 * UDT bound to a duplicate of that socket. OnAddressReady adopts the socket and starts the run
 * thread, plus the punch thread once ConnectToPeer has named a peer. The punch thread sends
 * "shake" every 500 ms; OnReadPacket, fed datagrams on the STUN client's thread, answers a shake
 * with "hello" and becomes the listener, or takes a hello and becomes the connector, then marks
 * the port ready. Run waits for that, sets up UDT and loops ReceiveFrames, raising SignalPortRead
 * per frame. mu_ guards peer, flags and UDT socket slots, deliver_mu_ fences datagram handling
 * against Shutdown, and write_mu_ keeps writers' frames whole.
 */
#include "rkcore/src/rkcore/jni/rkp2p/rkstunport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <udt/udt.h>

#include <algorithm>
#include <chrono>

#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "talk/base/logging.h"

namespace RKP2P {

// Six bytes including the NUL: sizeof sends all six, and ClassifyPunchDatagram still accepts it
// because strnlen stops at the NUL.
const char szStunShakehand[6] = {'s', 'h', 'a', 'k', 'e', 0};
const char szStunHello[6] = {'h', 'e', 'l', 'l', 'o', 0};

namespace {

// Milliseconds between shakes; the waits below end sooner when their predicate turns true.
const int kShakeInterval = 500;
const int kReadyPoll = 1000;

// First IPv4 result of getaddrinfo, port given as decimal text (4000 becomes "4000"); false for an
// empty ip or a failed lookup, so a missing peer only skips a send.
bool Resolve(const std::string& ip, int port, int socktype,
             sockaddr_in* out) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  std::string service = std::to_string(static_cast<unsigned>(port));
  addrinfo* res = NULL;
  if (ip.empty() || getaddrinfo(ip.c_str(), service.c_str(), &hints, &res) != 0 ||
      res == NULL)
    return false;
  // Copies exactly a sockaddr_in, which the AF_INET hint makes the result's form.
  memcpy(out, res->ai_addr, sizeof(*out));
  freeaddrinfo(res);
  return true;
}

}  // namespace

// The text up to the first NUL inside length must be exactly five bytes: "shake", "shake\0" and
// "shake\0xyz" are shakes, "shakes" or "shak" are other.
PunchDatagram ClassifyPunchDatagram(const char* data, size_t length) {
  if (data == NULL)
    return kPunchOther;
  size_t text = strnlen(data, length);
  if (text != 5)
    return kPunchOther;
  if (memcmp(data, "shake", 5) == 0)
    return kPunchShake;
  if (memcmp(data, "hello", 5) == 0)
    return kPunchHello;
  return kPunchOther;
}

// Little-endian: {0x10, 0x04, 0x00, 0x00} gives 0x0410 = 1040; a top byte of 0x80 or more yields a
// negative int, which IsValidFrameLength rejects.
int DecodeFrameLength(const unsigned char bytes[4]) {
  uint32_t v = static_cast<uint32_t>(bytes[0]) |
               (static_cast<uint32_t>(bytes[1]) << 8) |
               (static_cast<uint32_t>(bytes[2]) << 16) |
               (static_cast<uint32_t>(bytes[3]) << 24);
  return static_cast<int>(v);
}

void EncodeFrameLength(int length, unsigned char bytes[4]) {
  uint32_t v = static_cast<uint32_t>(length);
  bytes[0] = static_cast<unsigned char>(v);
  bytes[1] = static_cast<unsigned char>(v >> 8);
  bytes[2] = static_cast<unsigned char>(v >> 16);
  bytes[3] = static_cast<unsigned char>(v >> 24);
}

// Both ends excluded: 0 and limit itself fail, so the largest frame is limit - 1, the chunk size
// both writers use.
bool IsValidFrameLength(int length, int limit) {
  return length > 0 && length < limit;
}

// more() is checked only before a header, so a stop request takes effect between frames, never
// inside one; the return value says which step ended the loop.
FrameStop ReceiveFrames(const std::function<bool(char*, int)>& recv_exact,
                        int limit, std::vector<char>* buffer,
                        const std::function<bool()>& more,
                        const std::function<void(const char*, int)>& on_frame) {
  // Sized once to limit, which holds any length that passes IsValidFrameLength.
  buffer->resize(static_cast<size_t>(limit));
  while (more()) {
    unsigned char header[4];
    if (!recv_exact(reinterpret_cast<char*>(header), 4))
      return kFrameHeaderLost;
    int length = DecodeFrameLength(header);
    // The peer chooses the length: anything outside the frame format ends
    // the connection before a byte of it is read.
    if (!IsValidFrameLength(length, limit))
      return kFrameBadLength;
    if (!recv_exact(buffer->data(), length))
      return kFramePayloadLost;
    on_frame(buffer->data(), length);
  }
  return kFramesStopped;
}

// 0 marks an empty UDT socket slot and -1 a missing UDP socket.
RKStunPort::RKStunPort()
    : running_(false),
      udp_socket_(-1),
      port_ready_(false),
      peer_port_(0),
      role_(false),
      listen_socket_(0),
      connect_socket_(0),
      data_socket_(0),
      established_(false),
      message_mode_(false),
      stopping_(false),
      closed_(false) {}

// Joins both threads, so neither outlives the object.
RKStunPort::~RKStunPort() { Shutdown(); }

void RKStunPort::SetUDTSocketOpt(int udt_socket) {
  ApplyChannelOptions(udt_socket);
}

// Raised again when the mapped address changes: the socket is refreshed, the threads are kept;
// after Shutdown it starts nothing.
void RKStunPort::OnAddressReady(RKStun*, int socket) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_)
    return;
  udp_socket_ = socket;
  running_ = true;
  // One run thread per port: a later address change keeps it.
  if (!run_thread_.joinable())
    run_thread_ = std::thread(&RKStunPort::RunThread, this);
  // Punching starts here only if ConnectToPeer came first; otherwise ConnectToPeer starts it.
  if (!peer_ip_.empty() && !punch_thread_.joinable())
    punch_thread_ = std::thread(&RKStunPort::PortConnectThread, this);
}

void RKStunPort::SetSocketForTest(int socket) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!stopping_)
    udp_socket_ = socket;
}

// The peer is recorded even before the address is known; a null ip becomes empty, which makes
// every shake skip its send.
void RKStunPort::ConnectToPeer(const char* ip, int port) {
  std::lock_guard<std::mutex> lock(mu_);
  peer_ip_ = ip != NULL ? ip : "";
  peer_port_ = port;
  if (stopping_ || !running_)
    return;
  if (!punch_thread_.joinable())
    punch_thread_ = std::thread(&RKStunPort::PortConnectThread, this);
  wake_.notify_all();
}

int RKStunPort::RunThread(void* port) {
  if (port != NULL)
    static_cast<RKStunPort*>(port)->Run();
  return 0;
}

int RKStunPort::PortConnectThread(void* port) {
  if (port != NULL)
    static_cast<RKStunPort*>(port)->PortConnect();
  return 0;
}

// Peer and socket are copied each round and the lock is dropped for the lookup and send, so a new
// peer is used on the next shake and OnReadPacket is never held up by name resolution.
void RKStunPort::PortConnect() {
  std::unique_lock<std::mutex> lock(mu_);
  while (running_ && !port_ready_ && !stopping_) {
    std::string ip = peer_ip_;
    int port = peer_port_;
    int fd = udp_socket_;
    lock.unlock();
    sockaddr_in to;
    if (Resolve(ip, port, SOCK_DGRAM, &to)) {
      ssize_t sent = ::sendto(fd, szStunShakehand, sizeof(szStunShakehand), 0,
                              reinterpret_cast<sockaddr*>(&to), sizeof(to));
      if (sent < 1)
        printf("send failed: %d\n", errno);
      else
        printf("send to %s:%d ok\n", ip.c_str(), port);
    }
    lock.lock();
    // Returns early on readiness or stop; otherwise one shake per interval.
    wake_.wait_for(lock, std::chrono::milliseconds(kShakeInterval), [&] {
      return stopping_ || port_ready_ || !running_;
    });
  }
}

void RKStunPort::OnReadStunPacket(RKStun*, const char* data, size_t length,
                                  const talk_base::SocketAddress& from) {
  OnReadPacket(data, length, from);
}

// Everything but punch datagrams is ignored, and after readiness every datagram is, since UDT owns
// the socket then.
void RKStunPort::OnReadPacket(const char* data, size_t length,
                              const talk_base::SocketAddress& from) {
  // Held through SignalPortReady: Shutdown waits for a datagram being
  // handled on the STUN client's thread, and none is handled after it.
  std::lock_guard<std::mutex> delivering(deliver_mu_);
  // Before the STUN client hands over its socket the port answers nothing:
  // there is no socket of its own to answer from (a shake comes again).
  const int fd = udp_socket_;
  // closed_ is set by Shutdown under deliver_mu_, so once Shutdown holds that lock no datagram
  // gets past here.
  if (port_ready_ || closed_ || fd < 0)
    return;
  PunchDatagram kind = ClassifyPunchDatagram(data, length);
  if (kind == kPunchOther)
    return;
  std::string ip = from.ipaddr().ToString();
  // A shake means the peer is punching toward us: answer hello and listen. A hello means our shake
  // arrived: connect.
  if (kind == kPunchShake) {
    sockaddr_in to;
    from.ToSockAddr(&to);
    ssize_t sent = ::sendto(fd, szStunHello, sizeof(szStunHello), 0,
                            reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // The port stays not ready, so the next shake is answered again.
    if (sent < 1)
      return;  // a later shake tries again
    printf("sendto: %s:%d ok\n", ip.c_str(), from.port());
    printf("server port ready! \n");
    role_ = true;
  } else {
    printf("client port ready! \n");
    role_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The connector then dials the address the datagram really came from, not the one given to
    // ConnectToPeer.
    peer_ip_ = ip;
    peer_port_ = from.port();
    port_ready_ = true;
    wake_.notify_all();
  }
  // Raised outside mu_ but still inside deliver_mu_, so Shutdown waits for the handlers.
  SignalPortReady();
}

// True only when ready and not stopping; clearing running_ or Shutdown ends the wait with false.
bool RKStunPort::WaitingForPortReady() {
  std::unique_lock<std::mutex> lock(mu_);
  while (running_ && !port_ready_ && !stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(kReadyPoll), [&] {
      return stopping_ || port_ready_ || !running_;
    });
  }
  return port_ready_ && !stopping_;
}

void RKStunPort::Run() {
  if (!WaitingForPortReady())
    return;
  if (message_mode_) {
    UDTConnect2();
    if (established_)
      UDTReceive2();
    return;
  }
  if (role_)
    UDTListen();
  else
    UDTConnect();
  if (established_)
    UDTReceive();
}

// Publishes a new UDT socket so Shutdown can close it; if Shutdown already ran, closes it at once
// and returns false so the caller stops.
bool RKStunPort::Keep(int* slot, int udt_socket) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    CloseNow(udt_socket);
    return false;
  }
  *slot = udt_socket;
  return true;
}

// Closes and empties the slot; an empty slot is left alone.
void RKStunPort::Forget(int* slot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (*slot != 0)
    CloseNow(*slot);
  *slot = 0;
}

void RKStunPort::UDTListen() {
  UDTSOCKET serv = UDT::socket(AF_INET, SOCK_STREAM, 0);
  if (serv == UDT::INVALID_SOCK || !Keep(&listen_socket_, serv))
    return;
  bool reuse = true;
  int mss = 1052;
  int udp_buf = 65534;
  UDT::setsockopt(serv, 0, UDT_REUSEADDR, &reuse, sizeof(reuse));
  UDT::setsockopt(serv, 0, UDT_MSS, &mss, sizeof(mss));
  UDT::setsockopt(serv, 0, UDP_RCVBUF, &udp_buf, sizeof(udp_buf));
  UDT::setsockopt(serv, 0, UDP_SNDBUF, &udp_buf, sizeof(udp_buf));
  // UDT closes the descriptor it is given; ours stays the STUN client's.
  int fd = dup(udp_socket_);
  if (fd < 0 || UDT::bind2(serv, fd) == UDT::ERROR) {
    LOG(LS_ERROR) << "UDT::bind " << UDTErrorText();
    if (fd >= 0)
      ::close(fd);
    Forget(&listen_socket_);
    return;
  }
  if (StartListening(serv, 10, udp_socket_) == UDT::ERROR) {
    LOG(LS_ERROR) << "UDT::listen " << UDTErrorText();
    Forget(&listen_socket_);
    return;
  }
  sockaddr_storage peer;
  int peer_len = sizeof(peer);
  UDTSOCKET conn = UDT::accept(serv, reinterpret_cast<sockaddr*>(&peer),
                               &peer_len);
  if (conn == UDT::INVALID_SOCK) {
    LOG(LS_ERROR) << "accept: " << UDTErrorText();
    Forget(&listen_socket_);
    return;
  }
  char host[1025];
  char service[32];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), peer_len, host,
                  sizeof(host), service, sizeof(service),
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    LOG(LS_INFO) << "new connection: " << host << ":" << service;
  }
  // The accepted socket gets the channel options before it becomes the data socket.
  SetUDTSocketOpt(conn);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutdown may have run while accept returned; the connection is closed instead of published.
    if (stopping_) {
      CloseNow(conn);
    } else {
      data_socket_ = conn;
      established_ = true;
    }
  }
  // One accept per port: the listening socket is dropped as soon as a connection exists.
  Forget(&listen_socket_);
  if (established_)
    SignalPortEstablished();
}

void RKStunPort::UDTConnect() { ConnectOverPunchedSocket(false); }

void RKStunPort::UDTConnect2() { ConnectOverPunchedSocket(true); }

// Message mode uses a rendezvous SOCK_DGRAM socket with MSS 1052; stream mode takes the channel
// options. Both bind a dup of the punched socket and read the peer under mu_.
void RKStunPort::ConnectOverPunchedSocket(bool message_mode) {
  UDTSOCKET client =
      UDT::socket(AF_INET, message_mode ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (client == UDT::INVALID_SOCK || !Keep(&connect_socket_, client))
    return;
  bool yes = true;
  UDT::setsockopt(client, 0, UDT_REUSEADDR, &yes, sizeof(yes));
  if (message_mode) {
    int mss = 1052;
    UDT::setsockopt(client, 0, UDT_RENDEZVOUS, &yes, sizeof(yes));
    UDT::setsockopt(client, 0, UDT_MSS, &mss, sizeof(mss));
  } else {
    SetUDTSocketOpt(client);
  }
  // UDT closes the descriptor it is given; ours stays the STUN client's.
  int fd = dup(udp_socket_);
  if (fd < 0 || UDT::bind2(client, fd) == UDT::ERROR) {
    printf("bind: %s\n", UDTErrorText().c_str());
    if (fd >= 0)
      ::close(fd);
    Forget(&connect_socket_);
    return;
  }
  std::string ip;
  int port;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ip = peer_ip_;
    port = peer_port_;
  }
  sockaddr_in to;
  if (!Resolve(ip, port, message_mode ? SOCK_DGRAM : SOCK_STREAM, &to)) {
    printf("connect %s:%d error no address\n", ip.c_str(), port);
    Forget(&connect_socket_);
    return;
  }
  printf("connect to: %s:%d\n", ip.c_str(), port);
  if (UDT::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
      UDT::ERROR) {
    if (message_mode)
      LOG(LS_ERROR) << "connect " << ip << ":" << port << " error "
                    << UDTErrorText();
    else
      printf("connect %s:%d error %s\n", ip.c_str(), port,
             UDTErrorText().c_str());
    Forget(&connect_socket_);
    return;
  }
  printf("connect %s:%d succeed \n", ip.c_str(), port);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutdown already closed client through connect_socket_, so nothing is published.
    if (stopping_)
      return;  // Shutdown closed it
    // Moving client from the connect slot to the data slot means exactly one slot holds it for
    // Shutdown to close.
    connect_socket_ = 0;
    data_socket_ = client;
    established_ = true;
  }
  SignalPortEstablished();
}

void RKStunPort::CloseDataSocket() {
  std::lock_guard<std::mutex> lock(mu_);
  // exchange lets only one of this and Shutdown close the socket.
  int sock = data_socket_.exchange(0);
  if (sock != 0)
    CloseNow(sock);
}

// Loops until every byte is sent; an error or zero progress returns -1.
int RKStunPort::SendAll(int udt_socket, const char* data, int length) {
  int done = 0;
  while (done < length) {
    int n = UDT::send(udt_socket, data + done, length - done, 0);
    if (n == UDT::ERROR || n <= 0)
      return -1;
    done += n;
    if (done < length)
      LOG(LS_WARNING) << "UDT::send more to send: " << length - done;
  }
  return done;
}

// Splits data into chunks of at most UDT_BUF - 1 bytes, each after a 4-byte little-endian length;
// 2 * (UDT_BUF - 1) + 1 bytes become three frames, the last of one byte. -1 without a data socket,
// 0 for empty input; a failure midway returns -1 after earlier frames went out.
int RKStunPort::WriteToUDT(const char* data, int length) {
  int sock = data_socket_;
  if (sock == 0)
    return -1;
  if (length <= 0 || data == NULL)
    return 0;
  // Holds header and payload together so concurrent writers never interleave frames.
  std::lock_guard<std::mutex> lock(write_mu_);
  int done = 0;
  while (done < length) {
    int chunk = std::min(length - done, UDT_BUF - 1);
    unsigned char header[4];
    EncodeFrameLength(chunk, header);
    if (SendAll(sock, reinterpret_cast<const char*>(header), 4) < 0) {
      printf("UDT::send pay_load_size error: %s\n", UDTErrorText().c_str());
      return -1;
    }
    if (SendAll(sock, data + done, chunk) < 0) {
      LOG(LS_ERROR) << "UDT::send pay_load error: " << UDTErrorText();
      return -1;
    }
    done += chunk;
  }
  return done;
}

// Header and payload each go as one UDT message with no expiry; a short send counts as failure.
int RKStunPort::WriteToUDT2(const char* data, int length) {
  int sock = data_socket_;
  if (sock == 0)
    return -1;
  if (length <= 0 || data == NULL)
    return 0;
  std::lock_guard<std::mutex> lock(write_mu_);
  int done = 0;
  while (done < length) {
    int chunk = std::min(length - done, UDT_MSG_BUF - 1);
    unsigned char header[4];
    EncodeFrameLength(chunk, header);
    if (UDT::sendmsg(sock, reinterpret_cast<const char*>(header), 4, -1,
                     false) != 4) {
      printf("UDT::sendmsg pay_load_size error: %s\n", UDTErrorText().c_str());
      return -1;
    }
    if (UDT::sendmsg(sock, data + done, chunk, -1, false) != chunk) {
      LOG(LS_ERROR) << "UDT::sendmsg pay_load error: " << UDTErrorText();
      return -1;
    }
    done += chunk;
  }
  return done;
}

bool RKStunPort::RecvAll(int udt_socket, char* data, int length) {
  int done = 0;
  while (done < length) {
    int n = UDT::recv(udt_socket, data + done, length - done, 0);
    if (n == UDT::ERROR || n <= 0)
      return false;
    done += n;
  }
  return true;
}

void RKStunPort::UDTReceive() { ReceiveOnDataSocket(false); }

void RKStunPort::UDTReceive2() { ReceiveOnDataSocket(true); }

// The socket is read once; if Shutdown closes it, the blocked read fails and the loop ends. In
// message mode each recvmsg must return exactly the requested length.
void RKStunPort::ReceiveOnDataSocket(bool message_mode) {
  int sock = data_socket_;
  const char* call = message_mode ? "UDT::recvmsg" : "UDT::recv";
  FrameStop stop = ReceiveFrames(
      [this, sock, message_mode](char* data, int length) {
        return message_mode ? UDT::recvmsg(sock, data, length) == length
                            : RecvAll(sock, data, length);
      },
      message_mode ? UDT_MSG_BUF : UDT_BUF, &frame_,
      [this] { return data_socket_ != 0 && running_ && established_; },
      [this](const char* data, int length) {
        SignalPortRead(this, data, length);
      });
  if (stop == kFrameHeaderLost)
    LOG(LS_INFO) << call << " payload size error: " << UDTErrorText();
  else if (stop == kFrameBadLength)
    LOG(LS_ERROR) << call << " bad frame length";
  else if (stop == kFramePayloadLost)
    LOG(LS_ERROR) << call << " error: " << UDTErrorText();
  // A failed read clears running_; a clean stop already found a condition of more() false.
  if (stop != kFramesStopped)
    running_ = false;
  // Every ending closes the data socket and raises SignalPortClose once.
  CloseDataSocket();
  SignalPortClose();
}

// Order matters: closed_ first, under deliver_mu_, waits out a datagram being handled; stopping_
// then makes any later Keep close its socket; the joins run outside mu_ because both threads take
// it to finish. A second call finds empty slots and nothing to join.
void RKStunPort::Shutdown() {
  {
    std::lock_guard<std::mutex> delivering(deliver_mu_);
    closed_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    int data = data_socket_.exchange(0);
    if (data != 0)
      CloseNow(data);
    if (listen_socket_ != 0)
      CloseNow(listen_socket_);
    listen_socket_ = 0;
    if (connect_socket_ != 0)
      CloseNow(connect_socket_);
    connect_socket_ = 0;
    running_ = false;
    wake_.notify_all();
  }
  if (run_thread_.joinable())
    run_thread_.join();
  if (punch_thread_.joinable())
    punch_thread_.join();
}

int TCP2UDTThread(void*) { return 0; }
int UDT2TCPThread(void*) { return 0; }

}  // namespace RKP2P
