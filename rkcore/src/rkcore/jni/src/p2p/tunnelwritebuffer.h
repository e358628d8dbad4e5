#pragma once

// The socket-to-tunnel buffer of a bridge between a local connection and a
// tunnel stream (remote-control items, session pipes): bytes received from
// the local socket and not yet accepted by the stream, at most kCapacity.
//
// The buffer never grows past its capacity: Append takes only what fits and
// says how much. Its owner throttles the local socket whenever the buffer is
// not empty after a write attempt, so a further chunk (up to 64 KB) arrives
// only once everything before it is in the tunnel. After the stream reported
// end of stream or an error on write, the buffer is closed: the bytes still
// held stay (for the log) and further local bytes are dropped with a log.
//
// Thread rule: the owner's working thread only (no lock).

#include <stddef.h>

#include <memory>

#include "talk/base/stream.h"

class TunnelWriteBuffer {
 public:
  static constexpr size_t kCapacity = 65536;

  TunnelWriteBuffer();
  ~TunnelWriteBuffer();

  // Appends at most free() bytes of data; returns the number taken. A closed
  // buffer takes nothing and logs the dropped length.
  size_t Append(const char* data, size_t length);

  // Writes from the front into stream until the buffer is empty or the
  // stream stops taking bytes; *written receives the bytes accepted (add
  // them to the sent count). Returns SR_SUCCESS when the buffer is empty,
  // SR_BLOCK when the stream blocked with bytes left, SR_EOS or SR_ERROR
  // (with *error set) when the stream is gone, which closes the buffer.
  talk_base::StreamResult Flush(talk_base::StreamInterface* stream,
                                size_t* written, int* error);

  // Forgets the held bytes and reopens the buffer (a new local connection).
  void Reset();

  const char* data() const { return buffer_.get(); }
  size_t length() const { return length_; }
  size_t free() const { return kCapacity - length_; }
  bool empty() const { return length_ == 0; }
  bool closed() const { return closed_; }

 private:
  TunnelWriteBuffer(const TunnelWriteBuffer&) = delete;
  TunnelWriteBuffer& operator=(const TunnelWriteBuffer&) = delete;

  std::unique_ptr<char[]> buffer_;  // kCapacity bytes
  size_t length_;
  bool closed_;
};
