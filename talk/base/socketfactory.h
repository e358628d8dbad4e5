#pragma once

#include "talk/base/asyncsocket.h"
#include "talk/base/socket.h"

namespace talk_base {

// Makes sockets served by one thread's socket server.
class SocketFactory {
 public:
  virtual ~SocketFactory() {}

  // A new blocking socket of |type| (SOCK_STREAM or SOCK_DGRAM), owned by
  // the caller; NULL when no descriptor can be made.
  virtual Socket* CreateSocket(int type) = 0;
  // A new non-blocking socket of |type| that reports readiness through its
  // signals on the server's thread; owned by the caller; NULL on failure.
  virtual AsyncSocket* CreateAsyncSocket(int type) = 0;
};

}  // namespace talk_base
