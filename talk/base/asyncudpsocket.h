#pragma once

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/scoped_ptr.h"
#include "talk/base/socketfactory.h"

namespace talk_base {

// One packet per datagram. Owns its datagram socket; always bound.
class AsyncUDPSocket : public AsyncPacketSocket {
 public:
  // Bind |socket| (taken over) to |bind_address|; NULL (socket deleted) on
  // failure.
  static AsyncUDPSocket* Create(AsyncSocket* socket,
                                const SocketAddress& bind_address);
  static AsyncUDPSocket* Create(SocketFactory* factory,
                                const SocketAddress& bind_address);

  // Takes |socket| over.
  explicit AsyncUDPSocket(AsyncSocket* socket);
  virtual ~AsyncUDPSocket();

  virtual SocketAddress GetLocalAddress() const override;
  virtual SocketAddress GetRemoteAddress() const override;
  virtual int Send(const void* pv, size_t cb) override;
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr) override;
  virtual int Close() override;
  virtual State GetState() const override;
  virtual int GetOption(Socket::Option opt, int* value) override;
  virtual int SetOption(Socket::Option opt, int value) override;
  virtual int GetError() const override;
  virtual void SetError(int error) override;

 private:
  void OnReadEvent(AsyncSocket* socket);

  scoped_ptr<AsyncSocket> socket_;
  char* buf_;
  size_t size_;
  // Points at OnReadEvent's flag while it runs, so that a receiver that
  // deletes this socket from inside SignalReadPacket ends the loop.
  bool* destroyed_ = nullptr;
};

}  // namespace talk_base
