/*
 * Carries bytes between one tunnel stream and one local socket through two fixed buffers.
 * ReadStream fills the to-socket buffer, and SendToSocket in the header drains it from the front
 * through Consume. AppendToStream and FlushToStream pass socket bytes through a TunnelWriteBuffer.
 * A read that finds the to-socket buffer full is counted in held_reads_ instead of reading, and
 * each later read with room serves one such count. Reset empties both ways for a new connection;
 * after Release every call moves nothing.
 */
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"

#include <string.h>

#include "talk/base/common.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/pseudotcp.h"
#include "talk/session/tunnel/tunnelsessionclient.h"

void SetTunnelNoDelay(cricket::TunnelSession* tunnel) {
  if (tunnel == nullptr)
    return;
  tunnel->SetOption(cricket::PseudoTcp::OPTION_NODELAY, 1);
  tunnel->SetOption(cricket::PseudoTcp::OPTION_ACK_DELAY, 0);
}

TunnelSocketBridge::TunnelSocketBridge(int zero_send_retries)
    : zero_send_retries_(zero_send_retries),
      to_socket_(new char[kBufferSize]),
      to_socket_length_(0),
      held_reads_(0),
      to_stream_(new TunnelWriteBuffer()) {}

TunnelSocketBridge::~TunnelSocketBridge() = default;

talk_base::StreamResult TunnelSocketBridge::ReadStream(
    talk_base::StreamInterface* stream, bool* held) {
  if (held != nullptr)
    *held = false;
  if (!to_socket_ || stream == nullptr)
    return talk_base::SR_ERROR;
  // Full: the stream keeps its bytes, and the event is counted so it can be served once
  // SendToSocket frees room.
  if (to_socket_length_ >= kBufferSize) {
    ++held_reads_;
    if (held != nullptr)
      *held = true;
    return talk_base::SR_BLOCK;
  }
  // A read that gets here has room, so it serves one held event; the guard keeps the count from
  // wrapping below zero.
  if (held_reads_ > 0)
    --held_reads_;
  size_t read = 0;
  int error = 0;
  talk_base::StreamResult result =
      stream->Read(to_socket_.get() + to_socket_length_,
                   kBufferSize - to_socket_length_, &read, &error);
  // Only SR_SUCCESS adds bytes; on SR_BLOCK or SR_ERROR the held length stays as it was.
  if (result == talk_base::SR_SUCCESS)
    to_socket_length_ += read;
  return result;
}

void TunnelSocketBridge::AppendToSocket(const char* data, size_t length) {
  ASSERT(length <= to_socket_free());
  // An oversized append is dropped whole rather than writing past the buffer; a released bridge
  // has 0 free, so it drops any nonzero length.
  if (length > to_socket_free())
    return;
  memcpy(to_socket_.get() + to_socket_length_, data, length);
  to_socket_length_ += length;
}

void TunnelSocketBridge::Consume(size_t n) {
  // Taking all held bytes, or more, just empties the buffer. Example: with 10 held and n = 4,
  // bytes 4..9 slide to the front and 6 remain.
  if (n >= to_socket_length_) {
    to_socket_length_ = 0;
    return;
  }
  memmove(to_socket_.get(), to_socket_.get() + n, to_socket_length_ - n);
  to_socket_length_ -= n;
}

size_t TunnelSocketBridge::AppendToStream(const char* data, size_t length) {
  return to_stream_ ? to_stream_->Append(data, length) : 0;
}

talk_base::StreamResult TunnelSocketBridge::FlushToStream(
    talk_base::StreamInterface* stream, size_t* written, int* error) {
  if (!to_stream_) {
    *written = 0;
    return talk_base::SR_SUCCESS;
  }
  return to_stream_->Flush(stream, written, error);
}

void TunnelSocketBridge::Reset() {
  to_socket_length_ = 0;
  held_reads_ = 0;
  if (to_stream_)
    to_stream_->Reset();
}

void TunnelSocketBridge::Release() {
  to_socket_.reset();
  to_socket_length_ = 0;
  held_reads_ = 0;
  to_stream_.reset();
}

void TunnelSocketBridge::RetryOnce(talk_base::Thread* thread,
                                   talk_base::MessageHandler* handler,
                                   uint32 id, int delay_ms) {
  // Clearing first drops any pending retry of id, so many blocked callers leave one retry after
  // delay_ms, not one each.
  thread->Clear(handler, id);
  thread->PostDelayed(delay_ms, handler, id);
}
