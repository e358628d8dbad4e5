// ctest-labels: threads
#include "testsupport/loopbacklistener.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rktest {
namespace {

// Moves the calling thread into a network namespace of its own with
// loopback up and only four ephemeral ports; false when refused.
bool OwnNetworkWithFourPorts() {
  if (unshare(CLONE_NEWNET) != 0)
    return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo;
  memset(&lo, 0, sizeof(lo));
  strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  if (fd >= 0)
    close(fd);
  // Read in the namespace of the thread that opens it.
  const char range[] = "40000 40003";
  fd = open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
  bool narrowed = fd >= 0 && write(fd, range, sizeof(range) - 1) ==
                                 static_cast<ssize_t>(sizeof(range) - 1);
  if (fd >= 0)
    close(fd);
  return up && narrowed;
}

// The body of the test below, on a thread in its own network.
void RaceWhileOtherProgramsHoldEveryPort() {
  LoopbackListener target;
  ASSERT_TRUE(target.ok());
  KeptConnection kept;
  ASSERT_TRUE(kept.ok());
  // Other programs' connections to the target, as many as the kernel will
  // make: it picks their ports as it does for any connect(), whichever
  // process asks, and it refuses a bind beside each of them.
  std::vector<int> others;
  for (int i = 0; i < 8; ++i) {
    int fd = ConnectLoopback(target.port());
    if (fd < 0)
      break;
    others.push_back(fd);
  }
  EXPECT_LT(others.size(), 8u) << "the ports did not run out";

  bool tried = false;
  for (const KeptConnection::Source& source : kept.RacerSources()) {
    if (source.port == 0)
      continue;  // no port is left for the system to choose
    SCOPED_TRACE(source.name);
    tried = true;
    int fd = ConnectLoopbackFrom(source, target.port());
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd < 0)
      continue;
    sockaddr_in own;
    socklen_t len = sizeof(own);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len));
    EXPECT_EQ(source.address, ntohl(own.sin_addr.s_addr));
    EXPECT_EQ(source.port, ntohs(own.sin_port));
    close(fd);
  }
  EXPECT_TRUE(tried);
  for (int fd : others)
    close(fd);
}

// A racer from the kept connection's address always gets it: other
// programs' connections, which never set SO_REUSEADDR, cannot come to hold
// that address, not even when they have taken every port there is.
TEST(KeptConnection, RacerGetsItsAddressWhileOtherProgramsHoldEveryPort) {
  // The namespace is the thread's alone and goes with its sockets, so the
  // other tests of this process keep the machine's network.
  bool own_network = false;
  std::thread racing([&own_network] {
    own_network = OwnNetworkWithFourPorts();
    if (own_network)
      RaceWhileOtherProgramsHoldEveryPort();
  });
  racing.join();
  if (!own_network)
    GTEST_SKIP() << "network namespaces refused here";
}

}  // namespace
}  // namespace rktest
