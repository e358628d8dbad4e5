#include "talk/base/ownsocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/forkedpeer.h"
#include "testsupport/loopbacklistener.h"

namespace talk_base {
namespace {

// One end of an accepted connection: its peer (the connector) or its own
// address (the listener's).
SocketAddress EndOf(int fd, bool peer) {
  sockaddr_storage address;
  socklen_t len = sizeof(address);
  SocketAddress out;
  if ((peer ? getpeername : getsockname)(
          fd, reinterpret_cast<sockaddr*>(&address), &len) == 0)
    SocketAddressFromSockAddrStorage(address, &out);
  return out;
}

// A connection from this process is recognised; one from another local
// process (a racer for a loopback listener) is not, also when it comes from
// the address of one of our connections to elsewhere, nor one that has gone.
TEST(OwnSocket, TellsOwnConnectionsFromOtherProcesses) {
  rktest::LoopbackListener listener(4);
  ASSERT_TRUE(listener.ok());
  rktest::KeptConnection kept;
  ASSERT_TRUE(kept.ok());

  int mine = rktest::ConnectLoopback(listener.port());
  ASSERT_GE(mine, 0);
  int accepted = listener.Accept(10000);
  ASSERT_GE(accepted, 0);
  const SocketAddress own = EndOf(accepted, true);
  const SocketAddress reached = EndOf(accepted, false);
  EXPECT_TRUE(IsSocketOfThisProcess(own, reached)) << own.ToString();
  // Our socket at that address is connected to this listener, not elsewhere;
  // and the listener's side of the connection is not the connector.
  EXPECT_FALSE(IsSocketOfThisProcess(own, SocketAddress("127.0.0.1", 1)));
  EXPECT_FALSE(IsSocketOfThisProcess(SocketAddress("127.0.0.1", 1), reached));
  EXPECT_FALSE(IsSocketOfThisProcess(own, SocketAddress()));

  const int port = listener.port();
  for (const rktest::KeptConnection::Source& source : kept.RacerSources()) {
    SCOPED_TRACE(source.name);
    rktest::ForkedPeer racer;
    ASSERT_TRUE(racer.Start([source, port](int to_test, int from_test) {
      int fd = rktest::ConnectLoopbackFrom(source, port);
      if (write(to_test, fd >= 0 ? "c" : "x", 1) != 1)
        return 1;
      char c;
      while (read(from_test, &c, 1) > 0) {
      }
      return 0;
    }));
    ASSERT_EQ('c', racer.ReadByte(60000));
    int raced = listener.Accept(10000);
    ASSERT_GE(raced, 0);
    const SocketAddress other = EndOf(raced, true);
    if (source.port != 0) {
      ASSERT_EQ(SocketAddress(source.address, source.port), other);
    }
    EXPECT_FALSE(IsSocketOfThisProcess(other, reached)) << other.ToString();
    racer.Stop();
  }

  close(mine);
  EXPECT_FALSE(IsSocketOfThisProcess(own, reached));
}

}  // namespace
}  // namespace talk_base
