#include "talk/base/asyncudpsocket.h"

#include "talk/base/common.h"
#include "talk/base/logging.h"

namespace talk_base {

static const size_t kUdpBufSize = 65536;
// Datagrams read per read event: a burst costs one select() pass instead of
// one per datagram, and a flood still lets the thread's other sockets and
// messages in.
static const int kMaxReadsPerEvent = 32;

AsyncUDPSocket* AsyncUDPSocket::Create(AsyncSocket* socket,
                                       const SocketAddress& bind_address) {
  scoped_ptr<AsyncSocket> owned_socket(socket);
  if (socket->Bind(bind_address) < 0) {
    LOG(LS_ERROR) << "Bind() failed with error " << socket->GetError();
    return NULL;
  }
  return new AsyncUDPSocket(owned_socket.release());
}

AsyncUDPSocket* AsyncUDPSocket::Create(SocketFactory* factory,
                                       const SocketAddress& bind_address) {
  AsyncSocket* socket = factory->CreateAsyncSocket(SOCK_DGRAM);
  if (!socket) return NULL;
  return Create(socket, bind_address);
}

AsyncUDPSocket::AsyncUDPSocket(AsyncSocket* socket) : socket_(socket) {
  ASSERT(socket_.get() != NULL);
  size_ = kUdpBufSize;
  buf_ = new char[size_];
  // Only reads matter for datagrams.
  socket_->SignalReadEvent.connect(this, &AsyncUDPSocket::OnReadEvent);
}

AsyncUDPSocket::~AsyncUDPSocket() {
  if (destroyed_) *destroyed_ = true;
  delete[] buf_;
}

SocketAddress AsyncUDPSocket::GetLocalAddress() const {
  return socket_->GetLocalAddress();
}

SocketAddress AsyncUDPSocket::GetRemoteAddress() const {
  return socket_->GetRemoteAddress();
}

int AsyncUDPSocket::Send(const void* pv, size_t cb) {
  return socket_->Send(pv, cb);
}

int AsyncUDPSocket::SendTo(const void* pv, size_t cb,
                           const SocketAddress& addr) {
  return socket_->SendTo(pv, cb, addr);
}

int AsyncUDPSocket::Close() {
  return socket_->Close();
}

AsyncUDPSocket::State AsyncUDPSocket::GetState() const {
  return PS_BOUND;
}

int AsyncUDPSocket::GetOption(Socket::Option opt, int* value) {
  return socket_->GetOption(opt, value);
}

int AsyncUDPSocket::SetOption(Socket::Option opt, int value) {
  return socket_->SetOption(opt, value);
}

int AsyncUDPSocket::GetError() const {
  return socket_->GetError();
}

void AsyncUDPSocket::SetError(int error) {
  return socket_->SetError(error);
}

void AsyncUDPSocket::OnReadEvent(AsyncSocket* socket) {
  ASSERT(socket_.get() == socket);

  bool destroyed = false;
  destroyed_ = &destroyed;
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    SocketAddress remote_addr;
    int len = socket_->RecvFrom(buf_, size_, &remote_addr);
    if (len < 0) {
      // Typically the report of an earlier datagram the far side refused;
      // the socket keeps receiving. Running dry is no failure.
      if (!socket_->IsBlocking()) {
        LOG(LS_INFO) << "AsyncUDPSocket["
                     << socket_->GetLocalAddress().ToString() << "] "
                     << "receive failed with error " << socket_->GetError();
      }
      break;
    }
    // An empty datagram is a packet of length 0.
    SignalReadPacket(this, buf_, static_cast<size_t>(len), remote_addr);
    if (destroyed) return;
  }
  destroyed_ = nullptr;
}

}  // namespace talk_base
