#pragma once

#include <errno.h>
#include <stddef.h>

#include "talk/base/basictypes.h"
#include "talk/base/constructormagic.h"
#include "talk/base/socketaddress.h"

namespace talk_base {

// The failure result of the socket calls.
const int SOCKET_ERROR = -1;

// True for the errors after which the caller waits for the matching socket
// signal instead of giving up.
inline bool IsBlockingError(int e) {
  return (e == EWOULDBLOCK) || (e == EAGAIN) || (e == EINPROGRESS);
}

// A BSD-style IPv4 socket. Results are 0 (or a byte count) on success and
// -1 (or NULL) on failure, with the errno value in GetError(). Used on the
// thread whose socket server made it.
class Socket {
 public:
  virtual ~Socket() {}

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  virtual int Bind(const SocketAddress& addr) = 0;
  virtual int Connect(const SocketAddress& addr) = 0;
  virtual int Send(const void* pv, size_t cb) = 0;
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr) = 0;
  virtual int Recv(void* pv, size_t cb) = 0;
  virtual int RecvFrom(void* pv, size_t cb, SocketAddress* paddr) = 0;
  virtual int Listen(int backlog) = 0;
  // The new socket is owned by the caller.
  virtual Socket* Accept(SocketAddress* paddr) = 0;
  virtual int Close() = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  inline bool IsBlocking() const { return IsBlockingError(GetError()); }

  enum ConnState {
    CS_CLOSED,
    CS_CONNECTING,
    CS_CONNECTED
  };
  virtual ConnState GetState() const = 0;

  // No way to learn the path MTU here: always -1, callers pick a default.
  virtual int EstimateMTU(uint16* mtu) = 0;

  enum Option {
    OPT_DONTFRAGMENT,
    OPT_RCVBUF,
    OPT_SNDBUF,
    OPT_NODELAY,
    // TCP keep-alive: on or off, then the idle seconds before the first
    // probe, the seconds between probes, and how many go unanswered before
    // the connection is dropped.
    OPT_KEEPALIVE,
    OPT_KEEPIDLE,
    OPT_KEEPINTVL,
    OPT_KEEPCNT,
    // Milliseconds that sent data (or keep-alive probes) may stay
    // unacknowledged before the connection is dropped; 0: the system's.
    OPT_USER_TIMEOUT,
    // SYN retransmissions before a connect gives up.
    OPT_SYNCNT
  };
  virtual int GetOption(Option opt, int* value) = 0;
  virtual int SetOption(Option opt, int value) = 0;

 protected:
  Socket() {}

 private:
  DISALLOW_COPY_AND_ASSIGN(Socket);
};

}  // namespace talk_base
