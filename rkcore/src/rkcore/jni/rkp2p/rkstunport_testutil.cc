/*
 * Makes the tests' loopback UDP sockets: binding with port zero lets the system pick a free port,
 * which getsockname then reads back.
 */
#include "rkcore/src/rkcore/jni/rkp2p/rkstunport_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RKP2P {

int BoundLoopbackUdp(talk_base::SocketAddress* address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    // A failed bind or lookup closes the socket already made, so a result of -1 leaves nothing
    // open.
    if (fd >= 0)
      close(fd);
    return -1;
  }
  address->FromSockAddr(sin);
  return fd;
}

}  // namespace RKP2P
