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

  virtual SocketAddress GetLocalAddress() const;
  virtual SocketAddress GetRemoteAddress() const;
  virtual int Send(const void* pv, size_t cb);
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr);
  virtual int Close();
  virtual State GetState() const;
  virtual int GetOption(Socket::Option opt, int* value);
  virtual int SetOption(Socket::Option opt, int value);
  virtual int GetError() const;
  virtual void SetError(int error);

 private:
  void OnReadEvent(AsyncSocket* socket);

  scoped_ptr<AsyncSocket> socket_;
  char* buf_;
  size_t size_;
};

}  // namespace talk_base
