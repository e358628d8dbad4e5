#pragma once

// Local TCP connections read as "packets": every bridge between a tunnel
// stream and a local connection (remote-control items, session pipes) reads
// its local side through a MyPktSocket, which hands each read of at most 64 KB
// to its owner through a signal and lets the owner hold reads back while it
// cannot pass data on.
//
// Thread rule: the thread whose socket server owns the wrapped socket, for
// every call and every signal (no lock).

#include <stddef.h>

#include <memory>

#include "talk/base/asyncsocket.h"
#include "talk/base/basictypes.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"

namespace talk_base {

// A thin owner of a stream socket that forwards the socket operations. It is
// not an AsyncPacketSocket and is never used as one.
class RKAsyncPacketSocket : public sigslot::has_slots<> {
 public:
  // Takes ownership of socket: the destructor deletes it.
  explicit RKAsyncPacketSocket(AsyncSocket* socket);
  virtual ~RKAsyncPacketSocket();

  virtual SocketAddress GetLocalAddress() const;
  virtual SocketAddress GetRemoteAddress() const;
  virtual int Bind(const SocketAddress& addr);
  virtual int Connect(const SocketAddress& addr);
  virtual int Send(const void* pv, size_t cb);
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr);
  virtual int Close();
  // CloseWithReset on the wrapped socket.
  int CloseWithReset();
  virtual int SetOption(Socket::Option opt, int value);
  virtual int GetError() const;
  virtual void SetError(int error);

  // One chunk read from the socket: (data, length, source, this socket). The
  // data is valid only during the call.
  sigslot::signal4<const char*, size_t, const SocketAddress&,
                   RKAsyncPacketSocket*>
      SignalReadPacket;

 protected:
  std::unique_ptr<AsyncSocket> socket_;

 private:
  RKAsyncPacketSocket(const RKAsyncPacketSocket&) = delete;
  RKAsyncPacketSocket& operator=(const RKAsyncPacketSocket&) = delete;
};

// Closes a stream socket with a reset instead of an orderly end, so that
// the program at the other end sees its connection fail (ECONNRESET), not a
// plain end of stream it could take for the far program's close. A socket
// without a descriptor of its own is closed as usual.
int CloseWithReset(AsyncSocket* socket);

}  // namespace talk_base

// Reads the wrapped socket in chunks of at most kReadBufferSize bytes, one
// read per readable event, each chunk handed on synchronously through
// SignalReadPacket (a read of 0 bytes is handed on as an empty chunk). While
// throttled, readable events are only counted; UndoThrottle replays them one
// read at a time, each read triggering the next, until the count is 0 or the
// owner throttles again from inside its handler. A failed read is logged
// ("recvfrom") and drops the held-back events.
//
// The owner deletes the packet socket, which deletes the wrapped socket: whoever
// wraps a socket must not delete it itself.
class MyPktSocket : public talk_base::RKAsyncPacketSocket {
 public:
  static constexpr size_t kReadBufferSize = 65536;

  // socket must not be null. stream_mode: read with Recv (true) or RecvFrom.
  // Turns Nagle's algorithm off on the socket.
  MyPktSocket(talk_base::AsyncSocket* socket, bool stream_mode);
  ~MyPktSocket() override;

  // Holds further reads back until UndoThrottle.
  void Throttle();
  // Lets reads run again; with held-back events, one read follows at once.
  void UndoThrottle();

  bool throttled() const { return throttled_; }
  int32 pending_reads() const { return pending_reads_; }

  // The wrapped socket reported close; carries that socket (the error code is
  // not passed on). The packet socket itself closes and deletes nothing.
  sigslot::signal1<talk_base::AsyncSocket*> SignalClose;

 private:
  void OnReadEvent(talk_base::AsyncSocket* socket);
  void OnCloseEvent(talk_base::AsyncSocket* socket, int error);

  std::unique_ptr<char[]> buffer_;  // kReadBufferSize bytes, reused for every read
  size_t buffer_size_;
  bool throttled_;
  int32 pending_reads_;
  bool stream_mode_;
};
