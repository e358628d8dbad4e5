#include "talk/base/netpeer_testutil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "talk/base/timeutils.h"
#include "testsupport/loopbacklistener.h"

namespace talk_base {

bool WaitFor(SocketServer* ss, const std::function<bool()>& done,
             int timeout_ms) {
  uint32 end = TimeAfter(timeout_ms);
  while (!done()) {
    // The condition is checked once more on time-out, so one met during the last wait still
    // counts.
    if (TimeUntil(end) <= 0)
      return done();
    // Short 10 ms waits with I/O processing let socket signals fire between checks.
    ss->Wait(10, true);
  }
  return true;
}

// ---------------------------------------------------------------------------

SocketRecorder::SocketRecorder(AsyncSocket* socket) {
  socket->SignalConnectEvent.connect(this, &SocketRecorder::OnConnect);
  socket->SignalReadEvent.connect(this, &SocketRecorder::OnRead);
  socket->SignalWriteEvent.connect(this, &SocketRecorder::OnWrite);
  socket->SignalCloseEvent.connect(this, &SocketRecorder::OnClose);
}

void SocketRecorder::OnConnect(AsyncSocket*) {
  connected_ = true;
  events.push_back("connect");
}

void SocketRecorder::OnRead(AsyncSocket* socket) {
  events.push_back("read");
  if (!auto_read)
    return;
  std::vector<char> buffer(recv_size);
  // Reads until Recv returns zero or less, at most 1000 times; that final result, such as 0 from a
  // closed peer, is recorded too.
  for (int i = 0; i < 1000; ++i) {
    int n = socket->Recv(buffer.data(), buffer.size());
    recv_results.push_back(n);
    if (n <= 0)
      break;
    received.append(buffer.data(), n);
  }
}

void SocketRecorder::OnWrite(AsyncSocket*) { ++writes; }

void SocketRecorder::OnClose(AsyncSocket*, int error) {
  close_error = error;
  events.push_back("close");
}

// ---------------------------------------------------------------------------

LoopbackServer::LoopbackServer(PhysicalSocketServer* ss, bool echo)
    : ss_(ss), echo_(echo) {
  rktest::LoopbackListener listener;
  address_ = SocketAddress("127.0.0.1", listener.port());
  // The listener's port is read before its descriptor is handed to the socket server.
  listener_.reset(ss->WrapSocket(listener.Release()));
  listener_->Listen(8);
  listener_->SignalReadEvent.connect(this, &LoopbackServer::OnAccept);
}

LoopbackServer::~LoopbackServer() {}

void LoopbackServer::OnAccept(AsyncSocket* listener) {
  AsyncSocket* raw = listener->Accept(nullptr);
  if (!raw)
    return;
  AsyncSocket* socket = wrap ? wrap(raw) : raw;
  Accepted accepted;
  accepted.socket.reset(socket);
  if (echo_) {
    socket->SignalReadEvent.connect(this, &LoopbackServer::OnEchoRead);
  } else {
    accepted.recorder.reset(new SocketRecorder(socket));
  }
  accepted_.push_back(std::move(accepted));
}

int LoopbackServer::ListenOnIpv6LoopbackToo() {
  // A second call does nothing and returns 0.
  if (listener6_)
    return 0;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  int on = 1;
  sockaddr_in6 addr = {};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<uint16_t>(address_.port()));
  // IPV6_V6ONLY keeps this socket to IPv6 only, so binding the same port number does not clash
  // with the IPv4 listener.
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 8) != 0) {
    int error = errno;
    close(fd);
    return error;
  }
  listener6_.reset(ss_->WrapSocket(fd));
  if (!listener6_)
    return EMFILE;
  listener6_->Listen(8);
  listener6_->SignalReadEvent.connect(this, &LoopbackServer::OnAccept);
  return 0;
}

void LoopbackServer::OnEchoRead(AsyncSocket* socket) {
  char buffer[4096];
  for (int i = 0; i < 1000; ++i) {
    int n = socket->Recv(buffer, sizeof(buffer));
    if (n <= 0)
      break;
    socket->Send(buffer, n);
  }
}

}  // namespace talk_base
