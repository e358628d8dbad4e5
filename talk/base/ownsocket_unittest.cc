#include "talk/base/ownsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/forkedpeer.h"
#include "testsupport/loopbacklistener.h"

namespace talk_base {
namespace {

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The connector's address as the accepting side sees it.
SocketAddress Accepted(rktest::LoopbackListener* listener, int* fd) {
  sockaddr_storage from;
  socklen_t len = sizeof(from);
  *fd = accept(listener->fd(), reinterpret_cast<sockaddr*>(&from), &len);
  SocketAddress address;
  if (*fd >= 0)
    SocketAddressFromSockAddrStorage(from, &address);
  return address;
}

// A connection from this process is recognised; one from another local
// process (a racer for a loopback listener) is not, nor one that has gone.
TEST(OwnSocket, TellsOwnConnectionsFromOtherProcesses) {
  rktest::LoopbackListener listener(4);
  ASSERT_TRUE(listener.ok());

  int mine = ConnectTo(listener.port());
  ASSERT_GE(mine, 0);
  int accepted = -1;
  SocketAddress own = Accepted(&listener, &accepted);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(IsSocketOfThisProcess(own)) << own.ToString();
  // The listener's side of the connection is not the connector.
  EXPECT_FALSE(IsSocketOfThisProcess(SocketAddress("127.0.0.1", 1)));

  rktest::ForkedPeer racer;
  const int port = listener.port();
  ASSERT_TRUE(racer.Start([port](int to_test, int from_test) {
    int fd = ConnectTo(port);
    if (write(to_test, fd >= 0 ? "c" : "x", 1) != 1)
      return 1;
    char c;
    while (read(from_test, &c, 1) > 0) {
    }
    return 0;
  }));
  ASSERT_EQ('c', racer.ReadByte(60000));
  int raced = -1;
  SocketAddress other = Accepted(&listener, &raced);
  ASSERT_GE(raced, 0);
  EXPECT_FALSE(IsSocketOfThisProcess(other)) << other.ToString();
  racer.Stop();

  close(mine);
  EXPECT_FALSE(IsSocketOfThisProcess(own));
  close(accepted);
  close(raced);
}

}  // namespace
}  // namespace talk_base
