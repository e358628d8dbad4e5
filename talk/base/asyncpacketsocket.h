#pragma once

#include "talk/base/constructormagic.h"
#include "talk/base/sigslot.h"
#include "talk/base/socket.h"

namespace talk_base {

// A socket that sends and receives whole packets. Calls and signals run on
// the thread of the socket underneath.
class AsyncPacketSocket : public sigslot::has_slots<> {
 public:
  enum State {
    PS_CLOSED,
    PS_BINDING,
    PS_BOUND,
    PS_CONNECTING,
    PS_CONNECTED
  };

  AsyncPacketSocket() {}
  virtual ~AsyncPacketSocket() {}

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  // One packet; the result is the length sent, or -1 with GetError().
  virtual int Send(const void* pv, size_t cb) = 0;
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr) = 0;
  virtual int Close() = 0;
  virtual State GetState() const = 0;
  virtual int GetOption(Socket::Option opt, int* value) = 0;
  virtual int SetOption(Socket::Option opt, int value) = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;

  // One packet arrived; the data is valid only during the call.
  sigslot::signal4<AsyncPacketSocket*, const char*, size_t,
                   const SocketAddress&> SignalReadPacket;
  sigslot::signal2<AsyncPacketSocket*, const SocketAddress&>
      SignalAddressReady;
  sigslot::signal1<AsyncPacketSocket*> SignalConnect;
  sigslot::signal2<AsyncPacketSocket*, int> SignalClose;
  // A listening socket accepted a connection. The receiver owns the new
  // socket but must not delete it during the signal: its first read follows.
  sigslot::signal2<AsyncPacketSocket*, AsyncPacketSocket*> SignalNewConnection;

 private:
  DISALLOW_COPY_AND_ASSIGN(AsyncPacketSocket);
};

}  // namespace talk_base
