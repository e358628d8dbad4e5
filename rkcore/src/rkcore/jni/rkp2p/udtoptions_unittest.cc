// ctest-labels: threads slow
// ctest-timeout: 600
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <udt/udt.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "testsupport/forkedpeer.h"
#include "testsupport/latch.h"

namespace RKP2P {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The far side, in its own process: keeps opening connections to the port
// the test last named (two bytes on its input) from one local port, as fast
// as it can, until its input ends or five minutes have passed. It closes
// only connections that finished connecting or failed: UDT's own threads
// trip over a socket closed while it still connects.
int FloodConnectionRequests(int, int from_test) {
  // Never goes: the child ends with _exit, and its sockets with it.
  new UDTLibrary;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  const size_t kOpen = 256;
  std::deque<int> open;
  std::vector<int> stale;
  int target = 0;
  int local = 0;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p = {from_test, POLLIN, 0};
    if (poll(&p, 1, target == 0 || open.size() >= kOpen ? 1 : 0) > 0) {
      unsigned char port[2];
      if (read(from_test, port, sizeof(port)) != sizeof(port))
        break;
      target = port[0] << 8 | port[1];
      // Those still connecting to the last port are left as they are.
      stale.insert(stale.end(), open.begin(), open.end());
      open.clear();
    }
    while (!open.empty() && UDT::getsockstate(open.front()) != CONNECTING) {
      CloseNow(open.front());
      open.pop_front();
    }
    if (target == 0 || open.size() >= kOpen)
      continue;
    int s = UDT::socket(AF_INET, SOCK_STREAM, 0);
    bool yes = true;
    bool no = false;
    int window = 32;
    int buffer = 65536;
    UDT::setsockopt(s, 0, UDT_RCVSYN, &no, sizeof(no));
    UDT::setsockopt(s, 0, UDT_REUSEADDR, &yes, sizeof(yes));
    UDT::setsockopt(s, 0, UDT_FC, &window, sizeof(window));
    UDT::setsockopt(s, 0, UDT_RCVBUF, &buffer, sizeof(buffer));
    UDT::setsockopt(s, 0, UDT_SNDBUF, &buffer, sizeof(buffer));
    sockaddr_in from = Loopback(local);
    UDT::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    if (local == 0) {
      int len = sizeof(from);
      UDT::getsockname(s, reinterpret_cast<sockaddr*>(&from), &len);
      local = ntohs(from.sin_port);
    }
    sockaddr_in to = Loopback(target);
    UDT::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    open.push_back(s);
  }
  return 0;
}

// A listener that connection requests keep reaching when the library's
// last holder goes, whether its owner closed it first or left it open: UDT's
// receive thread never meets a deleted listener, round after round, nor
// when the process ends (UDT is cleaned up at exit then).
TEST(UDTLibraryTest, LastHolderGoesWhileRequestsReachAListener) {
  rktest::ForkedPeer flood;
  ASSERT_TRUE(flood.Start(FloodConnectionRequests));
  struct Case {
    const char* name;
    bool owner_closes;
  };
  const Case cases[] = {{"closed by its owner", true}, {"left open", false}};
  const int kRounds = 3;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::unique_ptr<UDTLibrary> udt(new UDTLibrary);
      int listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_NE(UDT::INVALID_SOCK, listener);
      // Small buffers: the queued connections the listener holds cost
      // little, and the backlog stays far from full.
      int window = 32;
      int buffer = 65536;
      UDT::setsockopt(listener, 0, UDT_FC, &window, sizeof(window));
      UDT::setsockopt(listener, 0, UDT_RCVBUF, &buffer, sizeof(buffer));
      UDT::setsockopt(listener, 0, UDT_SNDBUF, &buffer, sizeof(buffer));
      int udp = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in here = Loopback(0);
      socklen_t here_len = sizeof(here);
      ASSERT_EQ(0, bind(udp, reinterpret_cast<sockaddr*>(&here), sizeof(here)));
      ASSERT_EQ(0, getsockname(udp, reinterpret_cast<sockaddr*>(&here),
                               &here_len));
      ASSERT_NE(UDT::ERROR, UDT::bind2(listener, udp));
      ASSERT_NE(UDT::ERROR, StartListening(listener, 1024, udp));
      int port = ntohs(here.sin_port);
      unsigned char aim[2] = {static_cast<unsigned char>(port >> 8),
                              static_cast<unsigned char>(port)};
      ASSERT_TRUE(flood.Write(aim, sizeof(aim)));
      // Requests arrive: a connection waits to be accepted.
      int eid = UDT::epoll_create();
      int events = UDT_EPOLL_IN;
      UDT::epoll_add_usock(eid, listener, &events);
      std::set<UDTSOCKET> readable;
      int ready = UDT::epoll_wait(eid, &readable, nullptr, 60000);
      UDT::epoll_release(eid);
      ASSERT_EQ(1, ready);
      if (c.owner_closes)
        CloseNow(listener);
      udt.reset();
    }
  }
  flood.Stop();
  EXPECT_EQ(0, flood.Wait(0));
}

// When UDT removes a multiplexer it closes the descriptor, then stops the
// multiplexer's receive thread while holding its lock, and that thread reads
// the descriptor's number until it stops. Each round makes a socket of ours
// take that number right away: UDT's next call must not wait for a datagram
// to reach it. (One is sent only to end a run that hangs.)
TEST(UDTLibraryTest, SocketTakingARemovedMultiplexersNumber) {
  UDTLibrary udt;
  const int kRounds = 5;
  int reused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_LE(0, udp);
    sockaddr_in here = Loopback(0);
    ASSERT_EQ(0, bind(udp, reinterpret_cast<sockaddr*>(&here), sizeof(here)));
    // The lower numbers taken, so the next socket gets this one once UDT
    // closed it.
    std::vector<int> fillers;
    for (int i = 0; i < 1024; ++i) {
      int d = open("/dev/null", O_RDONLY);
      if (d < 0 || d > udp) {
        if (d >= 0)
          close(d);
        break;
      }
      fillers.push_back(d);
    }
    int bound = UDT::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(UDT::INVALID_SOCK, bound);
    ASSERT_NE(UDT::ERROR, UDT::bind2(bound, udp));
    CloseNow(bound);
    // UDT's collector goes round about once a second.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fcntl(udp, F_GETFD) != -1 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    int ours = OpenDatagramSocket(AF_INET);
    for (int d : fillers)
      close(d);
    ASSERT_LE(0, ours);
    if (ours == udp)
      ++reused;
    sockaddr_in at = Loopback(0);
    socklen_t at_len = sizeof(at);
    ASSERT_EQ(0, bind(ours, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
    ASSERT_EQ(0, getsockname(ours, reinterpret_cast<sockaddr*>(&at), &at_len));

    rktest::Latch made;
    std::atomic<int> next(UDT::INVALID_SOCK);
    std::thread maker([&] {
      next = UDT::socket(AF_INET, SOCK_STREAM, 0);
      made.CountDown();
    });
    bool in_time = made.Wait(30000);
    if (!in_time) {
      int rescue = socket(AF_INET, SOCK_DGRAM, 0);
      for (int i = 0; i < 100 && !made.Wait(100); ++i)
        sendto(rescue, "x", 1, 0, reinterpret_cast<sockaddr*>(&at),
               sizeof(at));
      close(rescue);
    }
    maker.join();
    EXPECT_TRUE(in_time) << "UDT waited for a datagram to a socket of ours";
    if (next != UDT::INVALID_SOCK)
      CloseNow(next);
    close(ours);
  }
  // Each round took the number (else it showed nothing).
  EXPECT_EQ(kRounds, reused);
}

}  // namespace
}  // namespace RKP2P
