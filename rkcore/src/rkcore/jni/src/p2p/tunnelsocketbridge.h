#pragma once

// The byte bridge between one tunnel stream and one local TCP connection, as
// the remote-control item and both halves of a session pipe run it: a 64 KB
// buffer of stream bytes not yet taken by the socket, with the count of
// stream read events held back while it is full, and a 64 KB
// TunnelWriteBuffer of socket bytes not yet taken by the stream.
//
// Back-pressure, both ways, without unbounded queues: a full to-socket
// buffer reads nothing and holds the read event (served by ReadHeld once the
// socket took the bytes); a refused socket send keeps the rest in front for
// a retry; the owner throttles its socket while the to-stream buffer holds
// bytes. The owner keeps its own counts, messages and retry timer ids; the
// bridge only moves bytes, and RetryOnce keeps one retry chain per id.
//
// Ownership: the bridge owns both buffers (Release frees them; a released
// bridge reads, takes and sends nothing); it never owns the stream nor the
// socket, which every call names. Thread rule: the owner's working thread
// only; no lock.

#include <stddef.h>

#include <memory>

#include "rkcore/src/rkcore/jni/src/p2p/tunnelwritebuffer.h"
#include "talk/base/basictypes.h"
#include "talk/base/stream.h"

namespace cricket {
class TunnelSession;
}  // namespace cricket

namespace talk_base {
class MessageHandler;
class Thread;
}  // namespace talk_base

// A tunnel whose bytes a bridge carries: Nagle's rule off, so the short tail
// of each write (an RFB update's last segment, a pipe's chunk) does not wait
// for the peer's delayed acknowledgement of the one before; and every data
// segment acknowledged at once. A path that hands over many segments in one
// read (a TCP candidate does) lets a window arrive before the reader runs;
// the reader's reopened window then goes out only with the next
// acknowledgement, and a delayed one held a one-way transfer (a download
// through a pipe) for 100 ms each time, down to a few MB/s on any path.
// Both ends set it before the session is accepted; only the timing and the
// count of acknowledgements change on the wire. Signalling thread; null is
// ignored.
void SetTunnelNoDelay(cricket::TunnelSession* tunnel);

class TunnelSocketBridge {
 public:
  static constexpr size_t kBufferSize = 65536;

  // zero_send_retries: how many sends in a row may take nothing before the
  // socket counts as refusing (1: the first).
  explicit TunnelSocketBridge(int zero_send_retries);
  ~TunnelSocketBridge();

  // Tunnel to socket.

  // Reads what fits from the stream. A full buffer reads nothing: the read
  // event is held (*held set) and SR_BLOCK answered. Otherwise one held read
  // is served by this read, and the stream's result is answered (the bytes
  // are added on SR_SUCCESS). A released bridge answers SR_ERROR.
  talk_base::StreamResult ReadStream(talk_base::StreamInterface* stream,
                                     bool* held = nullptr);
  // Whether a read event was held while the buffer was full.
  bool HasHeldReads() const { return held_reads_ > 0; }

  // Offers the held bytes to send(data, length), which answers the bytes
  // the socket took, 0 for none now, or a negative refusal; each taken
  // amount goes to taken(n). Stops at a refusal, or once the socket took
  // nothing zero_send_retries times in a row; the rest stays in front.
  // True when every held byte was taken.
  template <typename Send, typename Taken>
  bool SendToSocket(Send send, Taken taken) {
    if (!to_socket_)
      return to_socket_length_ == 0;
    size_t pos = 0;
    int zero_sends = 0;
    while (pos < to_socket_length_) {
      int sent = send(to_socket_.get() + pos, to_socket_length_ - pos);
      if (sent > 0) {
        pos += static_cast<size_t>(sent);
        taken(static_cast<size_t>(sent));
        zero_sends = 0;
        continue;
      }
      if (sent == 0 && ++zero_sends < zero_send_retries_)
        continue;
      break;
    }
    Consume(pos);
    return to_socket_length_ == 0;
  }

  // Bytes from elsewhere (a stream that pushes): appended when fewer than
  // to_socket_free() ... they must fit (the caller checks).
  void AppendToSocket(const char* data, size_t length);
  const char* to_socket_data() const { return to_socket_.get(); }
  size_t to_socket_length() const { return to_socket_length_; }
  size_t to_socket_free() const {
    return to_socket_ ? kBufferSize - to_socket_length_ : 0;
  }

  // Socket to tunnel.

  // Takes at most to_stream().free() bytes; the number taken. A released
  // bridge takes nothing.
  size_t AppendToStream(const char* data, size_t length);
  // Writes the held bytes into the stream (see TunnelWriteBuffer::Flush);
  // a released bridge answers SR_SUCCESS with nothing written.
  talk_base::StreamResult FlushToStream(talk_base::StreamInterface* stream,
                                        size_t* written, int* error);
  bool to_stream_empty() const { return !to_stream_ || to_stream_->empty(); }
  bool to_stream_closed() const { return to_stream_ && to_stream_->closed(); }
  size_t to_stream_length() const {
    return to_stream_ ? to_stream_->length() : 0;
  }
  size_t to_stream_free() const { return to_stream_ ? to_stream_->free() : 0; }
  const char* to_stream_data() const {
    return to_stream_ ? to_stream_->data() : nullptr;
  }

  // Both directions empty and no read held (a new local connection); the
  // to-stream buffer reopens.
  void Reset();
  // Frees both buffers.
  void Release();
  bool released() const { return !to_socket_; }

  // One retry chain per message id, however many callers found the way
  // blocked: a pending retry of id is replaced by one after delay_ms.
  static void RetryOnce(talk_base::Thread* thread,
                        talk_base::MessageHandler* handler, uint32 id,
                        int delay_ms);

 private:
  TunnelSocketBridge(const TunnelSocketBridge&) = delete;
  TunnelSocketBridge& operator=(const TunnelSocketBridge&) = delete;

  // Drops the first n held bytes, keeping the rest in front.
  void Consume(size_t n);

  const int zero_send_retries_;
  std::unique_ptr<char[]> to_socket_;  // kBufferSize; null once released
  size_t to_socket_length_;
  size_t held_reads_;
  std::unique_ptr<TunnelWriteBuffer> to_stream_;  // null once released
};
