/*
 * Presents an owned AsyncSocket as a StreamInterface: socket connection states become stream
 * states, Recv and Send results become StreamResult values, and the four socket signals are
 * forwarded as SignalEvent flags. Attach and Detach connect and disconnect those signals, and a
 * stream with no socket asserts and then fails each call.
 */
#include "talk/base/socketstream.h"

#include "talk/base/common.h"

namespace talk_base {

// socket_ must be null first, so that Attach has nothing to delete.
SocketStream::SocketStream(AsyncSocket* socket) : socket_(NULL) {
  Attach(socket);
}

SocketStream::~SocketStream() {
  delete socket_;
}

// Any previous socket is deleted; a null socket leaves the stream detached.
void SocketStream::Attach(AsyncSocket* socket) {
  if (socket_) delete socket_;
  socket_ = socket;
  if (socket_) {
    socket_->SignalConnectEvent.connect(this, &SocketStream::OnConnectEvent);
    socket_->SignalReadEvent.connect(this, &SocketStream::OnReadEvent);
    socket_->SignalWriteEvent.connect(this, &SocketStream::OnWriteEvent);
    socket_->SignalCloseEvent.connect(this, &SocketStream::OnCloseEvent);
  }
}

// Ownership goes back to the caller, and the stream no longer forwards the socket's events.
AsyncSocket* SocketStream::Detach() {
  AsyncSocket* socket = socket_;
  if (socket_) {
    socket_->SignalConnectEvent.disconnect(this);
    socket_->SignalReadEvent.disconnect(this);
    socket_->SignalWriteEvent.disconnect(this);
    socket_->SignalCloseEvent.disconnect(this);
    socket_ = NULL;
  }
  return socket;
}

StreamState SocketStream::GetState() const {
  ASSERT(socket_ != NULL);
  if (!socket_) return SS_CLOSED;
  switch (socket_->GetState()) {
    case Socket::CS_CONNECTED:
      return SS_OPEN;
    case Socket::CS_CONNECTING:
      return SS_OPENING;
    case Socket::CS_CLOSED:
    default:
      return SS_CLOSED;
  }
}

StreamResult SocketStream::Read(void* buffer, size_t buffer_len,
                                size_t* read, int* error) {
  ASSERT(socket_ != NULL);
  if (!socket_) return SR_ERROR;
  int result = socket_->Recv(buffer, buffer_len);
  if (result < 0) {
    // A blocking state gives SR_BLOCK and leaves *error untouched.
    if (socket_->IsBlocking()) return SR_BLOCK;
    if (error) *error = socket_->GetError();
    return SR_ERROR;
  }
  // Zero bytes from a non-empty buffer means the peer closed (SR_EOS); a zero-length read is a
  // success that reads 0 bytes.
  if ((result > 0) || (buffer_len == 0)) {
    if (read) *read = result;
    return SR_SUCCESS;
  }
  return SR_EOS;
}

StreamResult SocketStream::Write(const void* data, size_t data_len,
                                 size_t* written, int* error) {
  ASSERT(socket_ != NULL);
  if (!socket_) return SR_ERROR;
  int result = socket_->Send(data, data_len);
  if (result < 0) {
    if (socket_->IsBlocking()) return SR_BLOCK;
    if (error) *error = socket_->GetError();
    return SR_ERROR;
  }
  // A partial send still counts as success; *written tells how much was sent.
  if (written) *written = result;
  return SR_SUCCESS;
}

void SocketStream::Close() {
  ASSERT(socket_ != NULL);
  if (socket_) socket_->Close();
}

void SocketStream::OnConnectEvent(AsyncSocket* socket) {
  ASSERT(socket == socket_);
  // A completed connect is reported as open, readable and writable in one event.
  SignalEvent(this, SE_OPEN | SE_READ | SE_WRITE, 0);
}

void SocketStream::OnReadEvent(AsyncSocket* socket) {
  ASSERT(socket == socket_);
  SignalEvent(this, SE_READ, 0);
}

void SocketStream::OnWriteEvent(AsyncSocket* socket) {
  ASSERT(socket == socket_);
  SignalEvent(this, SE_WRITE, 0);
}

void SocketStream::OnCloseEvent(AsyncSocket* socket, int err) {
  ASSERT(socket == socket_);
  // The close error is passed through, so listeners can tell a failure from an orderly close.
  SignalEvent(this, SE_CLOSE, err);
}

}  // namespace talk_base
