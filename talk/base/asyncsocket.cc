/*
 * Implements the pass-through socket: each Socket call goes straight to the wrapped socket_, and
 * each of its four events comes back out as the adapter's own signal. Attach subscribes the
 * protected handlers to the wrapped socket, and the destructor deletes it. A subclass changes
 * behaviour by overriding single calls or those virtual handlers; whatever it leaves alone reaches
 * the wrapped socket unchanged.
 */
#include "talk/base/asyncsocket.h"

#include "talk/base/common.h"
#include "talk/base/logging.h"

namespace talk_base {

// socket_ starts NULL so that Attach's assertion holds on the first call.
AsyncSocketAdapter::AsyncSocketAdapter(AsyncSocket* socket) : socket_(NULL) {
  Attach(socket);
}

AsyncSocketAdapter::~AsyncSocketAdapter() {
  // Each adapter owns the socket it wraps, so deleting the outermost one deletes the whole chain.
  delete socket_;
}

void AsyncSocketAdapter::Attach(AsyncSocket* socket) {
  // An adapter is attached at most once; a NULL socket leaves it unattached and without
  // subscriptions.
  ASSERT(!socket_);
  socket_ = socket;
  if (socket_) {
    socket_->SignalConnectEvent.connect(this,
                                        &AsyncSocketAdapter::OnConnectEvent);
    socket_->SignalReadEvent.connect(this, &AsyncSocketAdapter::OnReadEvent);
    socket_->SignalWriteEvent.connect(this, &AsyncSocketAdapter::OnWriteEvent);
    socket_->SignalCloseEvent.connect(this, &AsyncSocketAdapter::OnCloseEvent);
  }
}

SocketAddress AsyncSocketAdapter::GetLocalAddress() const {
  return socket_->GetLocalAddress();
}

SocketAddress AsyncSocketAdapter::GetRemoteAddress() const {
  return socket_->GetRemoteAddress();
}

int AsyncSocketAdapter::Bind(const SocketAddress& addr) {
  return socket_->Bind(addr);
}

int AsyncSocketAdapter::Connect(const SocketAddress& addr) {
  return socket_->Connect(addr);
}

int AsyncSocketAdapter::Send(const void* pv, size_t cb) {
  return socket_->Send(pv, cb);
}

int AsyncSocketAdapter::SendTo(const void* pv, size_t cb,
                               const SocketAddress& addr) {
  return socket_->SendTo(pv, cb, addr);
}

int AsyncSocketAdapter::Recv(void* pv, size_t cb) {
  return socket_->Recv(pv, cb);
}

int AsyncSocketAdapter::RecvFrom(void* pv, size_t cb, SocketAddress* paddr) {
  return socket_->RecvFrom(pv, cb, paddr);
}

int AsyncSocketAdapter::Listen(int backlog) {
  return socket_->Listen(backlog);
}

AsyncSocket* AsyncSocketAdapter::Accept(SocketAddress* paddr) {
  return socket_->Accept(paddr);
}

int AsyncSocketAdapter::Close() {
  return socket_->Close();
}

int AsyncSocketAdapter::GetError() const {
  return socket_->GetError();
}

void AsyncSocketAdapter::SetError(int error) {
  return socket_->SetError(error);
}

Socket::ConnState AsyncSocketAdapter::GetState() const {
  return socket_->GetState();
}

int AsyncSocketAdapter::EstimateMTU(uint16* mtu) {
  return socket_->EstimateMTU(mtu);
}

int AsyncSocketAdapter::GetOption(Option opt, int* value) {
  return socket_->GetOption(opt, value);
}

int AsyncSocketAdapter::SetOption(Option opt, int value) {
  return socket_->SetOption(opt, value);
}

void AsyncSocketAdapter::OnConnectEvent(AsyncSocket* /* socket */) {
  // Each handler re-emits with this as the sender, so listeners see the adapter rather than the
  // socket inside it.
  SignalConnectEvent(this);
}

void AsyncSocketAdapter::OnReadEvent(AsyncSocket* /* socket */) {
  SignalReadEvent(this);
}

void AsyncSocketAdapter::OnWriteEvent(AsyncSocket* /* socket */) {
  SignalWriteEvent(this);
}

void AsyncSocketAdapter::OnCloseEvent(AsyncSocket* /* socket */, int err) {
  SignalCloseEvent(this, err);
}

}  // namespace talk_base
