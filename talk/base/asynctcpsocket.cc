#include "talk/base/asynctcpsocket.h"

#include <string.h>

#include "talk/base/byteorder.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"

namespace talk_base {

namespace {

const size_t kMaxPacketSize = 65535;          // what 2 length bytes carry
const size_t kBufSize = kMaxPacketSize + 3;   // 65538
const size_t kPacketLenSize = 2;

}  // namespace

AsyncTCPSocket* AsyncTCPSocket::Create(AsyncSocket* socket,
                                       const SocketAddress& bind_address,
                                       const SocketAddress& remote_address) {
  scoped_ptr<AsyncSocket> owned_socket(socket);
  if (socket->Bind(bind_address) < 0) {
    LOG(LS_ERROR) << "Bind() failed with error " << socket->GetError();
    return NULL;
  }
  if (socket->Connect(remote_address) < 0) {
    LOG(LS_ERROR) << "Connect() failed with error " << socket->GetError();
    return NULL;
  }
  return new AsyncTCPSocket(owned_socket.release(), false);
}

AsyncTCPSocket::AsyncTCPSocket(AsyncSocket* socket, bool listen)
    : socket_(socket),
      listen_(listen),
      insize_(kBufSize),
      inpos_(0),
      outsize_(kBufSize),
      outpos_(0) {
  ASSERT(socket_.get() != NULL);
  inbuf_ = new char[insize_];
  outbuf_ = new char[outsize_];
  socket_->SignalConnectEvent.connect(this, &AsyncTCPSocket::OnConnectEvent);
  socket_->SignalReadEvent.connect(this, &AsyncTCPSocket::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &AsyncTCPSocket::OnWriteEvent);
  socket_->SignalCloseEvent.connect(this, &AsyncTCPSocket::OnCloseEvent);
  if (listen_) {
    if (socket_->Listen(5) < 0) {
      LOG(LS_ERROR) << "Listen() failed with error " << socket_->GetError();
    }
  }
}

AsyncTCPSocket::~AsyncTCPSocket() {
  delete[] inbuf_;
  delete[] outbuf_;
}

SocketAddress AsyncTCPSocket::GetLocalAddress() const {
  return socket_->GetLocalAddress();
}

SocketAddress AsyncTCPSocket::GetRemoteAddress() const {
  return socket_->GetRemoteAddress();
}

int AsyncTCPSocket::Send(const void* pv, size_t cb) {
  if (cb > kMaxPacketSize) {
    socket_->SetError(EMSGSIZE);
    return -1;
  }

  // An earlier frame is still going out: this packet is dropped, as if the
  // network had lost it.
  if (outpos_) {
    return static_cast<int>(cb);
  }

  uint16 pkt_len = static_cast<uint16>(cb);
  SetBE16(outbuf_, pkt_len);
  if (cb) memcpy(outbuf_ + kPacketLenSize, pv, cb);
  outpos_ = kPacketLenSize + cb;

  int res = Flush();
  if (res <= 0) {
    // Nothing went out: drop the whole frame; the error tells why.
    outpos_ = 0;
    return res;
  }
  return static_cast<int>(cb);
}

int AsyncTCPSocket::SendTo(const void* pv, size_t cb,
                           const SocketAddress& /* addr */) {
  return Send(pv, cb);
}

int AsyncTCPSocket::SendRaw(const void* pv, size_t cb) {
  if (outpos_ + cb > outsize_) {
    socket_->SetError(EMSGSIZE);
    return -1;
  }
  memcpy(outbuf_ + outpos_, pv, cb);
  outpos_ += cb;
  return Flush();
}

int AsyncTCPSocket::Flush() {
  int res = socket_->Send(outbuf_, outpos_);
  if (res <= 0) {
    return res;
  }
  if (static_cast<size_t>(res) > outpos_) {
    ASSERT(false);
    return -1;
  }
  outpos_ -= res;
  memmove(outbuf_, outbuf_ + res, outpos_);
  // Only part of the frame went out. The socket asks for a write event only
  // after a send that would block, so keep sending the rest now: either it
  // all goes, or the would-block arms the write event that finishes it.
  while (outpos_ > 0) {
    int more = socket_->Send(outbuf_, outpos_);
    if (more <= 0 || static_cast<size_t>(more) > outpos_) break;
    outpos_ -= more;
    memmove(outbuf_, outbuf_ + more, outpos_);
  }
  return res;
}

int AsyncTCPSocket::Close() {
  return socket_->Close();
}

AsyncTCPSocket::State AsyncTCPSocket::GetState() const {
  switch (socket_->GetState()) {
    case Socket::CS_CLOSED:
      return PS_CLOSED;
    case Socket::CS_CONNECTING:
      return listen_ ? PS_BOUND : PS_CONNECTING;
    case Socket::CS_CONNECTED:
      return PS_CONNECTED;
    default:
      ASSERT(false);
      return PS_CLOSED;
  }
}

int AsyncTCPSocket::GetOption(Socket::Option opt, int* value) {
  return socket_->GetOption(opt, value);
}

int AsyncTCPSocket::SetOption(Socket::Option opt, int value) {
  return socket_->SetOption(opt, value);
}

int AsyncTCPSocket::GetError() const {
  return socket_->GetError();
}

void AsyncTCPSocket::SetError(int error) {
  return socket_->SetError(error);
}

void AsyncTCPSocket::ProcessInput(char* data, size_t& len) {
  SocketAddress remote_addr(GetRemoteAddress());
  // Frames are handed out where they lie; the unfinished tail moves to the
  // front once, after the last whole frame, instead of after every frame.
  size_t pos = 0;
  while (len - pos >= kPacketLenSize) {
    uint16 pkt_len = GetBE16(data + pos);
    if (len - pos < kPacketLenSize + pkt_len) break;
    SignalReadPacket(this, data + pos + kPacketLenSize, pkt_len, remote_addr);
    pos += kPacketLenSize + pkt_len;
  }
  if (pos == 0) return;
  len -= pos;
  if (len > 0) memmove(data, data + pos, len);
}

void AsyncTCPSocket::OnConnectEvent(AsyncSocket* /* socket */) {
  SignalConnect(this);
}

void AsyncTCPSocket::OnReadEvent(AsyncSocket* socket) {
  ASSERT(socket_.get() == socket);

  if (listen_) {
    SocketAddress address;
    AsyncSocket* new_socket = socket->Accept(&address);
    if (!new_socket) {
      LOG(LS_ERROR) << "TCP accept failed with error " << socket_->GetError();
      return;
    }
    AsyncTCPSocket* new_packet_socket = new AsyncTCPSocket(new_socket, false);
    SignalNewConnection(this, new_packet_socket);
    // Data may have come with the connection: read it now.
    new_socket->SignalReadEvent(new_socket);
    return;
  }

  int len = socket_->Recv(inbuf_ + inpos_, insize_ - inpos_);
  if (len < 0) {
    // The end of the stream also shows up here, as a would-block result
    // followed by the close event.
    if (!socket_->IsBlocking()) {
      LOG(LS_ERROR) << "Recv() returned error: " << socket_->GetError();
    }
    return;
  }

  inpos_ += len;
  ProcessInput(inbuf_, inpos_);

  if (inpos_ >= insize_) {
    LOG(LS_ERROR) << "input buffer overflow";
    ASSERT(false);
    inpos_ = 0;
  }
}

void AsyncTCPSocket::OnWriteEvent(AsyncSocket* socket) {
  ASSERT(socket_.get() == socket);
  if (outpos_ > 0) {
    Flush();
  }
}

void AsyncTCPSocket::OnCloseEvent(AsyncSocket* /* socket */, int error) {
  SignalClose(this, error);
}

}  // namespace talk_base
