#pragma once

#include "talk/base/sigslot.h"
#include "talk/base/socket.h"

namespace talk_base {

// A non-blocking socket that reports readiness through signals, emitted on
// its server's thread. Each readiness is reported once, and again only after
// the socket was used (read, written, accepted) again.
class AsyncSocket : public Socket {
 public:
  AsyncSocket() {}
  virtual ~AsyncSocket() {}

  virtual AsyncSocket* Accept(SocketAddress* paddr) override = 0;

  sigslot::signal1<AsyncSocket*> SignalReadEvent;        // ready to read
  sigslot::signal1<AsyncSocket*> SignalWriteEvent;       // ready to write
  sigslot::signal1<AsyncSocket*> SignalConnectEvent;     // connected
  sigslot::signal2<AsyncSocket*, int> SignalCloseEvent;  // closed, error
};

// Base of every socket that sits on another one. Owns the wrapped socket and
// passes every call and signal through unchanged; subclasses override single
// operations and handlers.
class AsyncSocketAdapter : public AsyncSocket, public sigslot::has_slots<> {
 public:
  // Takes ownership of |socket| (may be NULL, then Attach later).
  explicit AsyncSocketAdapter(AsyncSocket* socket);
  virtual ~AsyncSocketAdapter();
  void Attach(AsyncSocket* socket);

  virtual SocketAddress GetLocalAddress() const override;
  virtual SocketAddress GetRemoteAddress() const override;
  virtual int Bind(const SocketAddress& addr) override;
  virtual int Connect(const SocketAddress& addr) override;
  virtual int Send(const void* pv, size_t cb) override;
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr) override;
  virtual int Recv(void* pv, size_t cb) override;
  virtual int RecvFrom(void* pv, size_t cb, SocketAddress* paddr) override;
  virtual int Listen(int backlog) override;
  virtual AsyncSocket* Accept(SocketAddress* paddr) override;
  virtual int Close() override;
  virtual int GetError() const override;
  virtual void SetError(int error) override;
  virtual ConnState GetState() const override;
  virtual int EstimateMTU(uint16* mtu) override;
  virtual int GetOption(Option opt, int* value) override;
  virtual int SetOption(Option opt, int value) override;

 protected:
  virtual void OnConnectEvent(AsyncSocket* socket);
  virtual void OnReadEvent(AsyncSocket* socket);
  virtual void OnWriteEvent(AsyncSocket* socket);
  virtual void OnCloseEvent(AsyncSocket* socket, int err);

  AsyncSocket* socket_;
};

}  // namespace talk_base
