/*
 * Wraps a stream socket so that its owner gets each read as one chunk through SignalReadPacket and
 * each close through SignalClose. RKAsyncPacketSocket owns the wrapped socket and forwards the
 * plain socket calls to it, while MyPktSocket adds the reading. Throttle, UndoThrottle and
 * OnReadEvent share throttled_ and pending_reads_: events seen while throttled only raise the
 * count, and UndoThrottle re-raises the socket's read signal so that OnReadEvent works the count
 * down.
 */
#include "rkcore/src/rkcore/jni/src/p2p/mypktsocket.h"

#include <sys/socket.h>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/physicalsocketserver.h"

namespace talk_base {

RKAsyncPacketSocket::RKAsyncPacketSocket(AsyncSocket* socket)
    : socket_(socket) {}

RKAsyncPacketSocket::~RKAsyncPacketSocket() {}

SocketAddress RKAsyncPacketSocket::GetLocalAddress() const {
  return socket_->GetLocalAddress();
}

SocketAddress RKAsyncPacketSocket::GetRemoteAddress() const {
  return socket_->GetRemoteAddress();
}

int RKAsyncPacketSocket::Bind(const SocketAddress& addr) {
  return socket_->Bind(addr);
}

int RKAsyncPacketSocket::Connect(const SocketAddress& addr) {
  return socket_->Connect(addr);
}

int RKAsyncPacketSocket::Send(const void* pv, size_t cb) {
  return socket_->Send(pv, cb);
}

int RKAsyncPacketSocket::SendTo(const void* pv, size_t cb,
                                const SocketAddress& addr) {
  return socket_->SendTo(pv, cb, addr);
}

int RKAsyncPacketSocket::Close() { return socket_->Close(); }

int RKAsyncPacketSocket::CloseWithReset() {
  return talk_base::CloseWithReset(socket_.get());
}

// Only a socket that is a Dispatcher exposes a descriptor; any other socket, or one whose
// descriptor is below 0, just gets a plain Close. A failed setsockopt is logged and the close
// still goes ahead.
int CloseWithReset(AsyncSocket* socket) {
  // A zero linger time makes the close send RST and drop unsent bytes.
  if (Dispatcher* dispatcher = dynamic_cast<Dispatcher*>(socket)) {
    int fd = dispatcher->GetDescriptor();
    struct linger abortive = {1, 0};
    if (fd >= 0 &&
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)) != 0)
      LOG_ERR(LS_WARNING) << "SO_LINGER";
  }
  return socket->Close();
}

int RKAsyncPacketSocket::SetOption(Socket::Option opt, int value) {
  return socket_->SetOption(opt, value);
}

int RKAsyncPacketSocket::GetError() const { return socket_->GetError(); }

void RKAsyncPacketSocket::SetError(int error) { socket_->SetError(error); }

}  // namespace talk_base

MyPktSocket::MyPktSocket(talk_base::AsyncSocket* socket, bool stream_mode)
    : talk_base::RKAsyncPacketSocket(socket),
      buffer_(new char[kReadBufferSize]),
      buffer_size_(kReadBufferSize),
      throttled_(false),
      pending_reads_(0),
      stream_mode_(stream_mode) {
  ASSERT(socket_);
  if (!socket_) return;
  socket_->SetOption(talk_base::Socket::OPT_NODELAY, 1);
  socket_->SignalReadEvent.connect(this, &MyPktSocket::OnReadEvent);
  socket_->SignalCloseEvent.connect(this, &MyPktSocket::OnCloseEvent);
}

MyPktSocket::~MyPktSocket() {}

void MyPktSocket::Throttle() { throttled_ = true; }

void MyPktSocket::UndoThrottle() {
  throttled_ = false;
  // Raising the socket's own read signal runs OnReadEvent, which reads once and then chains the
  // rest of the held-back events.
  if (pending_reads_ != 0) socket_->SignalReadEvent(socket_.get());
}

void MyPktSocket::OnReadEvent(talk_base::AsyncSocket* socket) {
  ASSERT(socket == socket_.get());
  if (throttled_) {
    ++pending_reads_;
    return;
  }
  // Each read spends one held-back event. With 3 held back, UndoThrottle leads to three nested
  // reads that count 3 to 2, 2 to 1 and 1 to 0, and the last one raises no further event.
  if (pending_reads_ > 0) --pending_reads_;

  talk_base::SocketAddress from("127.0.0.1", 0);
  int len = stream_mode_ ? socket_->Recv(buffer_.get(), buffer_size_)
                         : socket_->RecvFrom(buffer_.get(), buffer_size_, &from);
  if (len < 0) {
    LOG_ERR(LS_ERROR) << "recvfrom " << socket_->GetError();
    pending_reads_ = 0;
    return;
  }
  SignalReadPacket(buffer_.get(), static_cast<size_t>(len), from, this);
  // The next held-back read follows at once, nested in this call. A handler
  // that throttled again keeps the count as it is (replaying into a throttled
  // socket would only count the same event twice).
  if (pending_reads_ > 0 && !throttled_) socket_->SignalReadEvent(socket_.get());
}

void MyPktSocket::OnCloseEvent(talk_base::AsyncSocket* socket, int /*error*/) {
  SignalClose(socket);
}
