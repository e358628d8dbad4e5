// ctest-labels: realpeer
// ctest-timeout: 600
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/netrig_testutil.h"
#include "talk/base/tool_testutil.h"
#include "testsupport/loopbacklistener.h"
#include "testsupport/tempfolder.h"

namespace talk_base {
namespace {

// A socket made inside a host, closed when the object goes.
class HostSocket {
 public:
  HostSocket(const NetRig& rig, const std::string& host, int type) {
    const NetRig::Host* h = rig.host(host);
    if (!h)
      return;
    ScopedNetns in(h->netns);
    if (in.ok())
      fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  }
  ~HostSocket() {
    if (fd_ >= 0)
      close(fd_);
  }
  int fd() const { return fd_; }

  // Binds 0.0.0.0 on a port of the system's choice; the port.
  int Bind() {
    sockaddr_in a = Address(IPAddress(INADDR_ANY), 0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
      return 0;
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  static sockaddr_in Address(const IPAddress& ip, int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip.v4AddressAsHostOrderInteger());
    a.sin_port = htons(port);
    return a;
  }

 private:
  int fd_ = -1;
};

using rktest::WaitReadable;

// How long to wait for a packet: what should arrive is waited for until it
// does (the bound only ends a broken run); a packet that should be dropped
// leaves no event to wait for, so one that has not come in a second has not
// come.
int WaitMs(bool expected) { return expected ? 60000 : 1000; }

// One datagram from `from` to ip:port of the host owning `to`: whether it
// came, and the source the receiver saw. A reply to that source tells
// whether the way back is open (through the NAT's mapping). `expected`:
// whether the datagram should arrive.
struct UdpResult {
  bool arrived = false;
  bool reply_arrived = false;
  IPAddress seen_ip;
};
UdpResult SendUdp(const NetRig& rig, const std::string& from, const std::string& to,
                  const IPAddress& ip, bool expected) {
  UdpResult r;
  HostSocket sender(rig, from, SOCK_DGRAM), receiver(rig, to, SOCK_DGRAM);
  int port = receiver.Bind();
  if (sender.fd() < 0 || port == 0 || sender.Bind() == 0)
    return r;
  sockaddr_in dest = HostSocket::Address(ip, port);
  sendto(sender.fd(), "x", 1, 0, reinterpret_cast<sockaddr*>(&dest),
         sizeof(dest));
  if (!WaitReadable(receiver.fd(), WaitMs(expected)))
    return r;
  char buf[16];
  sockaddr_in src = {};
  socklen_t len = sizeof(src);
  recvfrom(receiver.fd(), buf, sizeof(buf), 0,
           reinterpret_cast<sockaddr*>(&src), &len);
  r.arrived = true;
  r.seen_ip = IPAddress(ntohl(src.sin_addr.s_addr));
  sendto(receiver.fd(), "y", 1, 0, reinterpret_cast<sockaddr*>(&src), len);
  r.reply_arrived = WaitReadable(sender.fd(), WaitMs(expected));
  return r;
}

// Whether a TCP connection from `from` to ip reaches a listener on the host
// owning `to` (refused, or unanswered as WaitMs says: not).
bool TcpConnects(const NetRig& rig, const std::string& from, const std::string& to,
                 const IPAddress& ip, bool expected) {
  HostSocket client(rig, from, SOCK_STREAM | SOCK_NONBLOCK),
      server(rig, to, SOCK_STREAM);
  int port = server.Bind();
  if (client.fd() < 0 || port == 0 || listen(server.fd(), 1) != 0)
    return false;
  sockaddr_in dest = HostSocket::Address(ip, port);
  connect(client.fd(), reinterpret_cast<sockaddr*>(&dest), sizeof(dest));
  pollfd p = {client.fd(), POLLOUT, 0};
  if (poll(&p, 1, WaitMs(expected)) != 1)
    return false;
  int error = -1;
  socklen_t len = sizeof(error);
  getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
  return error == 0 && WaitReadable(server.fd(), WaitMs(expected));
}

struct Shape {
  const char* name;
  NetRig::Options options;
  // Whether each client reaches the other's outside address, unasked.
  bool udp_12, tcp_12, udp_21, tcp_21;
  // Whether the clients' UDP reaches the server host (TCP always does).
  bool udp_server = true;
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

NetRig::Options Make(const char* c1, const char* c2, const char* block) {
  NetRig::Options o;
  o.c1 = c1;
  o.c2 = c2;
  o.block = block;
  return o;
}

const Shape kShapes[] = {
    {"OpenHosts", Make("open", "open", "none"), true, true, true, true},
    {"OneNat", Make("cone", "open", "none"), true, true, false, false},
    {"TwoConeNats", Make("cone", "cone", "none"), false, false, false, false},
    {"TwoSymmetricNats", Make("sym", "sym", "none"), false, false, false,
     false},
    {"UdpDropped", Make("open", "open", "udp"), false, true, false, true},
    {"DirectDropped", Make("open", "open", "direct"), false, false, false,
     false},
    {"RelayOnly", Make("open", "open", "relayonly"), false, false, false, false,
     false},
};

class NetRigShapeTest : public ::testing::TestWithParam<Shape> {};

// Every shape: both clients reach the server host by ping, UDP (with the
// answer coming back through any NAT; unless the shape drops their UDP) and
// TCP, seen at their outside address; between the clients only what the
// shape lets through.
TEST_P(NetRigShapeTest, Reachability) {
  const Shape& shape = GetParam();
  NetRig rig;
  RK_START_NETRIG(rig, shape.options);
  const NetRig::Host* srv = rig.host("srv");
  ASSERT_TRUE(srv);
  for (const char* client : {"c1", "c2"}) {
    SCOPED_TRACE(client);
    const NetRig::Host* c = rig.host(client);
    ASSERT_TRUE(c);
    int status = -1;
    std::string out =
        rig.Exec(client, "ping -c 1 -W 2 " + srv->address.ToString(), &status);
    EXPECT_EQ(0, status) << out;
    UdpResult udp = SendUdp(rig, client, "srv", srv->address, shape.udp_server);
    EXPECT_EQ(shape.udp_server, udp.arrived);
    EXPECT_EQ(shape.udp_server, udp.reply_arrived);
    if (shape.udp_server) {
      EXPECT_EQ(c->outside, udp.seen_ip);
    }
    EXPECT_TRUE(TcpConnects(rig, client, "srv", srv->address, true));
    // The server host never reaches a client behind a NAT by itself.
    bool behind_nat = c->address != c->outside;
    bool reached = !behind_nat && shape.udp_server;
    EXPECT_EQ(reached, SendUdp(rig, "srv", client, c->outside, reached).arrived);
  }
  const IPAddress c1 = rig.host("c1")->outside, c2 = rig.host("c2")->outside;
  EXPECT_EQ(shape.udp_12, SendUdp(rig, "c1", "c2", c2, shape.udp_12).arrived);
  EXPECT_EQ(shape.tcp_12, TcpConnects(rig, "c1", "c2", c2, shape.tcp_12));
  EXPECT_EQ(shape.udp_21, SendUdp(rig, "c2", "c1", c1, shape.udp_21).arrived);
  EXPECT_EQ(shape.tcp_21, TcpConnects(rig, "c2", "c1", c1, shape.tcp_21));
}

INSTANTIATE_TEST_SUITE_P(Shapes, NetRigShapeTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::string(info.param.name);
                         });

// The path between the clients can be cut and restored while the hosts run
// (an outage), the server staying reachable from both all along.
TEST(NetRig, BlockChangesWhileTheHostsRun) {
  NetRig rig;
  RK_START_NETRIG(rig, NetRig::Options());
  const IPAddress c2 = rig.host("c2")->outside;
  const IPAddress srv = rig.host("srv")->address;
  EXPECT_TRUE(SendUdp(rig, "c1", "c2", c2, true).reply_arrived);
  ASSERT_TRUE(rig.SetBlock("direct")) << rig.log();
  EXPECT_FALSE(SendUdp(rig, "c1", "c2", c2, false).arrived);
  EXPECT_FALSE(SendUdp(rig, "c2", "c1", rig.host("c1")->outside, false).arrived);
  EXPECT_FALSE(TcpConnects(rig, "c1", "c2", c2, false));
  EXPECT_TRUE(SendUdp(rig, "c1", "srv", srv, true).reply_arrived);
  EXPECT_TRUE(SendUdp(rig, "c2", "srv", srv, true).reply_arrived);
  ASSERT_TRUE(rig.SetBlock("none")) << rig.log();
  EXPECT_TRUE(SendUdp(rig, "c1", "c2", c2, true).reply_arrived);
  EXPECT_TRUE(TcpConnects(rig, "c1", "c2", c2, true));
  EXPECT_FALSE(rig.SetBlock("everything"));
  EXPECT_TRUE(SendUdp(rig, "c1", "c2", c2, true).reply_arrived);
}

// A client host's own network can go and come back while the hosts run:
// with its default route gone, every send off its own link is refused at
// once with ENETUNREACH (nothing waits to vanish on the way), the other
// client still reaches everything, and the route comes back as it was. The
// client behind a NAT loses its way to its NAT's outside the same way.
TEST(NetRig, DefaultRouteGoesAndComesBack) {
  NetRig::Options options;
  options.c2 = "cone";
  NetRig rig;
  RK_START_NETRIG(rig, options);
  const IPAddress srv = rig.host("srv")->address;
  for (const char* host : {"c1", "c2"}) {
    SCOPED_TRACE(host);
    const std::string other = std::string(host) == "c1" ? "c2" : "c1";
    ASSERT_TRUE(rig.SetDefaultRoute(host, false)) << rig.log();
    // Idempotent both ways: a test puts the route back on every way out.
    ASSERT_TRUE(rig.SetDefaultRoute(host, false)) << rig.log();
    {
      HostSocket udp(rig, host, SOCK_DGRAM);
      ASSERT_GE(udp.fd(), 0);
      sockaddr_in dest = HostSocket::Address(srv, 9);
      errno = 0;
      EXPECT_EQ(-1, sendto(udp.fd(), "x", 1, 0,
                           reinterpret_cast<sockaddr*>(&dest), sizeof(dest)));
      EXPECT_EQ(ENETUNREACH, errno);
      HostSocket tcp(rig, host, SOCK_STREAM | SOCK_NONBLOCK);
      ASSERT_GE(tcp.fd(), 0);
      errno = 0;
      EXPECT_EQ(-1, connect(tcp.fd(), reinterpret_cast<sockaddr*>(&dest),
                            sizeof(dest)));
      EXPECT_EQ(ENETUNREACH, errno);
    }
    EXPECT_TRUE(SendUdp(rig, other, "srv", srv, true).reply_arrived);
    ASSERT_TRUE(rig.SetDefaultRoute(host, true)) << rig.log();
    ASSERT_TRUE(rig.SetDefaultRoute(host, true)) << rig.log();
    EXPECT_TRUE(SendUdp(rig, host, "srv", srv, true).reply_arrived);
    EXPECT_TRUE(TcpConnects(rig, host, "srv", srv, true));
  }
  EXPECT_FALSE(rig.SetDefaultRoute("srv", false));
  EXPECT_TRUE(SendUdp(rig, "srv", "c1", rig.host("c1")->address, true).arrived);
}

// A fifth of what the core router forwards is dropped: of 1000 datagrams
// roughly 800 arrive (bounds far outside chance).
TEST(NetRig, LossDropsItsShare) {
  NetRig::Options options;
  options.loss_percent = 20;
  NetRig rig;
  RK_START_NETRIG(rig, options);
  HostSocket sender(rig, "c1", SOCK_DGRAM), receiver(rig, "srv", SOCK_DGRAM);
  int port = receiver.Bind();
  ASSERT_NE(0, port);
  int big = 8 << 20;
  setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  sockaddr_in dest = HostSocket::Address(rig.host("srv")->address, port);
  const int kSent = 1000;
  for (int i = 0; i < kSent; ++i)
    sendto(sender.fd(), "x", 1, 0, reinterpret_cast<sockaddr*>(&dest),
           sizeof(dest));
  // Sent last on the same path, an end mark comes after the datagrams sent
  // before it; as it may be dropped too, another follows each one that has
  // not come (the count of marks only ends a broken run).
  int received = 0;
  bool ended = false;
  char buf[16];
  for (int marks = 0; !ended && marks < 300; ++marks) {
    sendto(sender.fd(), "e", 1, 0, reinterpret_cast<sockaddr*>(&dest),
           sizeof(dest));
    while (!ended && WaitReadable(receiver.fd(), 200)) {
      ssize_t n = recv(receiver.fd(), buf, sizeof(buf), 0);
      if (n == 1 && buf[0] == 'e')
        ended = true;
      else if (n > 0)
        ++received;
    }
  }
  ASSERT_TRUE(ended);
  EXPECT_GT(received, 650);
  EXPECT_LT(received, 950);
}

// The delay program holds each forwarded packet at least 100 ms: a UDP round
// trip between a client and the server takes at least 200 ms; without it, the
// best of three is shorter (the best: a loaded machine may hold any one
// round trip back, never the path all three times by as much).
TEST(NetRig, DelayHoldsPackets) {
  const int kDelay = 100;
  for (int delay : {0, kDelay}) {
    SCOPED_TRACE(delay);
    NetRig::Options options;
    options.delay_ms = delay;
    NetRig rig;
    RK_START_NETRIG(rig, options);
    HostSocket client(rig, "c1", SOCK_DGRAM), server(rig, "srv", SOCK_DGRAM);
    int port = server.Bind();
    ASSERT_NE(0, port);
    sockaddr_in dest = HostSocket::Address(rig.host("srv")->address, port);
    // Other traffic through the router, as on a busy rig, wakes the delay
    // program between a packet's arrival and its due time: a hold counted
    // in whole milliseconds then ended up to one early.
    HostSocket noise(rig, "c2", SOCK_DGRAM), sink(rig, "srv", SOCK_DGRAM);
    int sink_port = sink.Bind();
    ASSERT_NE(0, sink_port);
    struct Traffic {
      const HostSocket& from;
      sockaddr_in to;
      std::atomic<bool> done{false};
      std::thread thread{[this] {
        // Bounded: 100,000 packets 0.2 ms apart last longer than the test.
        for (int i = 0; i < 100000 && !done; ++i) {
          sendto(from.fd(), "n", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
          usleep(200);
        }
      }};
      ~Traffic() {
        done = true;
        thread.join();
      }
    } traffic{noise, HostSocket::Address(rig.host("srv")->address, sink_port)};
    long long best = -1;
    for (int i = 0; i < 3; ++i) {
      auto start = std::chrono::steady_clock::now();
      sendto(client.fd(), "x", 1, 0, reinterpret_cast<sockaddr*>(&dest),
             sizeof(dest));
      ASSERT_TRUE(WaitReadable(server.fd(), WaitMs(true)));
      char buf[16];
      sockaddr_in src = {};
      socklen_t len = sizeof(src);
      recvfrom(server.fd(), buf, sizeof(buf), 0,
               reinterpret_cast<sockaddr*>(&src), &len);
      sendto(server.fd(), "y", 1, 0, reinterpret_cast<sockaddr*>(&src), len);
      ASSERT_TRUE(WaitReadable(client.fd(), WaitMs(true)));
      recv(client.fd(), buf, sizeof(buf), 0);
      // In microseconds: whole milliseconds would hide a hold that is
      // short by less than one.
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      if (delay > 0) {
        EXPECT_GE(us, 2 * delay * 1000);
      }
      if (best < 0 || us < best)
        best = us;
    }
    if (delay == 0) {
      EXPECT_LT(best, 2 * kDelay * 1000);
    }
  }
}

std::string Namespaces(const std::string& prefix) {
  int status = -1;
  return RunTool("bash " + SourceDir() + "/scripts/netrig.sh list " + prefix,
                 "", &status);
}

// Waits for an event on `fd` until `deadline`; false when none came.
bool WaitReadableUntil(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left > 0 && WaitReadable(fd, static_cast<int>(left));
}

// The hosts go when the rig goes, and when the process holding the rig is
// killed outright: its guard notices the closed pipe, and its teardown
// finishes even when it lasts longer than the process that started the guard
// waits before it kills its group (here the teardown is held until that
// process has ended).
TEST(NetRig, HostsGoAlsoWhenTheTestIsKilled) {
  std::string prefix;
  {
    NetRig rig;
    RK_START_NETRIG(rig, NetRig::Options());
    prefix = rig.host("srv")->netns.substr(0, rig.host("srv")->netns.find('-'));
    EXPECT_NE("", Namespaces(prefix));
  }
  EXPECT_EQ("", Namespaces(prefix));

  rktest::TempFolder folder("rk_netrig");
  ASSERT_NE("", folder.path());
  const std::string gate = folder.path() + "teardown-gate";
  ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(0 + watch, 0);
  ASSERT_GE(inotify_add_watch(watch, "/var/run/netns", IN_DELETE), 0);
  int gate_watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(0 + gate_watch, 0);
  ASSERT_GE(inotify_add_watch(gate_watch, folder.path().c_str(), IN_CREATE), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    setenv("RK_NETRIG_TEARDOWN_GATE", gate.c_str(), 1);
    NetRig rig;
    NetRig::Options options;
    options.c1 = "sym";
    options.delay_ms = 10;  // a process inside a host, too
    if (rig.Start(options) != NetRig::kUp)
      _exit(1);
    std::string netns = rig.host("srv")->netns;
    std::string line = netns.substr(0, netns.find('-')) + " " +
                       std::to_string(rig.guard_keeper()) + "\n";
    if (write(fds[1], line.data(), line.size()) < 0)
      _exit(1);
    for (;;)
      pause();
  }
  close(fds[1]);
  std::string got;
  char c;
  while (WaitReadable(fds[0], 60000) && read(fds[0], &c, 1) == 1 && c != '\n')
    got += c;
  close(fds[0]);
  std::string::size_type space = got.find(' ');
  pid_t keeper = space == std::string::npos ? 0 : atoi(got.c_str() + space + 1);
  got = got.substr(0, space);
  int keeper_fd = keeper > 0 ? static_cast<int>(syscall(SYS_pidfd_open, keeper, 0)) : -1;
  if (got.empty() || keeper_fd < 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the child's rig did not come up";
  }
  EXPECT_NE("", Namespaces(got));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The teardown begins and waits at its gate; the guard's keeper stops the
  // guard's group and ends, at the latest when its grace runs out. The
  // bounds only end a broken run.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  const std::string waiting = gate + ".waiting";
  while (access(waiting.c_str(), F_OK) != 0 &&
         WaitReadableUntil(gate_watch, end)) {
    char events[4096];
    if (read(gate_watch, events, sizeof(events)) < 0)
      break;
  }
  close(gate_watch);
  EXPECT_EQ(0, access(waiting.c_str(), F_OK)) << "the teardown did not begin";
  EXPECT_TRUE(WaitReadableUntil(keeper_fd, end))
      << "the guard's keeper did not end";
  close(keeper_fd);
  int opener = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(opener, 0) << "nothing waits at the teardown's gate any more: the "
                          "teardown ended with the guard's group";
  if (opener >= 0) {
    EXPECT_EQ(1, write(opener, "\n", 1));
    close(opener);
    // Each removal is an event (other tests' too).
    end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (Namespaces(got) != "" && WaitReadableUntil(watch, end)) {
      char events[4096];
      if (read(watch, events, sizeof(events)) < 0)
        break;
    }
  }
  close(watch);
  std::string left = Namespaces(got);
  EXPECT_EQ("", left);
  if (!left.empty()) {
    int status = -1;
    // Whether the guard is still at work, and what still runs in the hosts,
    // tell a slow teardown from one that never began.
    std::string hosts = left;
    std::replace(hosts.begin(), hosts.end(), '\n', ' ');
    ADD_FAILURE() << "guard and host processes:\n"
                  << RunTool("{ pgrep -af 'netrig.sh guard " + got +
                                 "$'; for n in " + hosts +
                                 "; do echo \"$n:\"; for p in $(ip netns pids "
                                 "$n); do ps -o pid,ppid,pgid,etimes,stat,"
                                 "wchan:20,args -p $p | tail -n +2; done; done; "
                                 "} 2>&1",
                             "", &status);
    RunTool("bash " + SourceDir() + "/scripts/netrig.sh down " + got, "",
            &status);
  }
}

}  // namespace
}  // namespace talk_base
