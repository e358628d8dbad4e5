// Bulk throughput of pseudo-TCP over loopback UDP against kernel TCP over
// loopback, measured in the same run, clean and with 1% and 5% datagram
// drop; prints the ratios.
//
// Drops: run as root, the program moves itself into a network namespace of
// its own and has nftables drop that share of every TCP and UDP packet on
// its loopback, so both transports cross the same lossy path. Without that
// (no privileges, no nft), pseudo-TCP drops datagrams itself and kernel TCP
// is measured clean only; the ratios then say so.
//
//   pseudotcp_bench [benchmark flags]
//   pseudotcp_bench --inmemory_mb=N    N MB between two endpoints in memory,
//                                      no sockets: the protocol's own cost,
//                                      for callgrind (see the end of main)

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/pseudotcp.h"

namespace {

const size_t MB = 1024 * 1024;
const uint16 kMtu = 1280;  // what the tunnel channel always reports

bool g_netns = false;  // drops are made by nftables on our own loopback

// Datagrams the in-process drop discards, when there is no netns.
double g_self_drop = 0;

// FifoBuffer events are posted to the creating thread; nobody listens, but
// the queue must not grow without end.
void DrainEvents() {
  if (talk_base::Thread* t = talk_base::Thread::Current())
    t->ProcessMessages(0);
}

// --- network namespace and nftables drop -----------------------------------

bool BringUpLoopback() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

bool EnterOwnNetns() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  if (!BringUpLoopback()) return false;
  return system(
             "nft add table inet rkbench >/dev/null 2>&1 && "
             "nft add chain inet rkbench out "
             "'{ type filter hook output priority 0; }' >/dev/null 2>&1") == 0;
}

void SetDrop(int per_mille) {
  if (!g_netns) {
    g_self_drop = per_mille / 1000.0;
    return;
  }
  g_self_drop = 0;
  if (system("nft flush chain inet rkbench out") != 0) abort();
  if (per_mille > 0) {
    char cmd[256];
    snprintf(cmd, sizeof(cmd),
             "nft add rule inet rkbench out meta l4proto '{ tcp, udp }' "
             "numgen random mod 1000 '<' %d drop",
             per_mille);
    if (system(cmd) != 0) abort();
  }
}

// A socket of `type` bound to 127.0.0.1 on a free port; the address it got.
int BoundLoopbackSocket(int type, sockaddr_in* addr) {
  int fd = socket(AF_INET, type, 0);
  memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(*addr);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(addr), &alen) != 0)
    abort();
  return fd;
}

// --- kernel TCP -----------------------------------------------------------

double KernelTcp(size_t bytes) {
  sockaddr_in addr;
  int lst = BoundLoopbackSocket(SOCK_STREAM, &addr);
  if (listen(lst, 1) != 0) abort();
  int tx = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    abort();
  int rx = accept(lst, nullptr, nullptr);
  close(lst);
  fcntl(tx, F_SETFL, O_NONBLOCK);
  fcntl(rx, F_SETFL, O_NONBLOCK);

  std::vector<char> buf(64 * 1024, 'x');
  size_t sent = 0, got = 0;
  auto start = std::chrono::steady_clock::now();
  while (got < bytes) {
    pollfd fds[2] = {{tx, static_cast<short>(sent < bytes ? POLLOUT : 0), 0},
                     {rx, POLLIN, 0}};
    poll(fds, 2, 1000);
    if (sent < bytes && (fds[0].revents & POLLOUT)) {
      ssize_t n = send(tx, buf.data(), std::min(buf.size(), bytes - sent), 0);
      if (n > 0) sent += n;
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n;
      while ((n = recv(rx, buf.data(), buf.size(), 0)) > 0) got += n;
    }
  }
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  close(tx);
  close(rx);
  return bytes / secs;
}

// --- pseudo-TCP over UDP ----------------------------------------------------

class UdpEndpoint : public cricket::IPseudoTcpNotify {
 public:
  explicit UdpEndpoint(uint32 seed) : tcp(this, 42), rng_(seed) {
    fd = BoundLoopbackSocket(SOCK_DGRAM, &local);
    int sz = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    tcp.NotifyMTU(kMtu);
  }
  ~UdpEndpoint() override { close(fd); }

  void ConnectTo(const UdpEndpoint& peer) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer.local),
                sizeof(peer.local)) != 0)
      abort();
  }
  void Drain() {
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
      tcp.NotifyPacket(buf, static_cast<size_t>(n));
  }

  void OnTcpOpen(cricket::PseudoTcp*) override {}
  void OnTcpReadable(cricket::PseudoTcp*) override {}
  void OnTcpWriteable(cricket::PseudoTcp*) override {}
  void OnTcpClosed(cricket::PseudoTcp*, uint32) override { failed = true; }
  WriteResult TcpWritePacket(cricket::PseudoTcp*, const char* data,
                             size_t len) override {
    if (g_self_drop > 0 &&
        std::uniform_real_distribution<double>(0, 1)(rng_) < g_self_drop)
      return WR_SENT;
    // A full socket buffer is loss like any other; the protocol repairs it.
    send(fd, data, len, 0);
    return WR_SENT;
  }

  cricket::PseudoTcp tcp;
  int fd;
  sockaddr_in local;
  bool failed = false;

 private:
  std::mt19937 rng_;
};

void RunClock(UdpEndpoint& e, long* wait) {
  long t;
  if (e.tcp.GetNextClock(talk_base::Time(), t)) {
    if (t <= 0) {
      e.tcp.NotifyClock(talk_base::Time());
      e.tcp.GetNextClock(talk_base::Time(), t);
    }
    *wait = std::min(*wait, std::max(0L, t));
  }
}

double PseudoTcpUdp(size_t bytes) {
  UdpEndpoint a(1), b(2);
  a.ConnectTo(b);
  b.ConnectTo(a);
  a.tcp.Connect();
  std::vector<char> buf(64 * 1024, 'x');
  size_t sent = 0, got = 0;
  auto start = std::chrono::steady_clock::now();
  while (got < bytes) {
    if (a.failed || b.failed) abort();
    if (a.tcp.State() == cricket::PseudoTcp::TCP_ESTABLISHED) {
      while (sent < bytes) {
        int n = a.tcp.Send(buf.data(), std::min(buf.size(), bytes - sent));
        if (n <= 0) break;
        sent += n;
      }
    }
    int n;
    while ((n = b.tcp.Recv(buf.data(), buf.size())) > 0) got += n;

    long wait = 100;
    RunClock(a, &wait);
    RunClock(b, &wait);
    pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(wait));
    if (fds[0].revents & POLLIN) a.Drain();
    if (fds[1].revents & POLLIN) b.Drain();
    DrainEvents();
  }
  return bytes /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
             .count();
}

// --- in memory, for instruction counts ---------------------------------------

class MemEndpoint : public cricket::IPseudoTcpNotify {
 public:
  MemEndpoint() : tcp(this, 42) { tcp.NotifyMTU(kMtu); }
  void OnTcpOpen(cricket::PseudoTcp*) override {}
  void OnTcpReadable(cricket::PseudoTcp*) override {}
  void OnTcpWriteable(cricket::PseudoTcp*) override {}
  void OnTcpClosed(cricket::PseudoTcp*, uint32) override { abort(); }
  WriteResult TcpWritePacket(cricket::PseudoTcp*, const char* data,
                             size_t len) override {
    out.emplace_back(data, len);
    return WR_SENT;
  }
  cricket::PseudoTcp tcp;
  std::deque<std::string> out;
};

// Moves `bytes` from a to b with every datagram delivered at once; the
// clock moves 1 ms per round so delayed acknowledgements fire.
__attribute__((noinline)) void TransferInMemory(size_t bytes) {
  talk_base::ScopedFakeClock clock(1000);
  MemEndpoint a, b;
  a.tcp.Connect();
  std::vector<char> buf(64 * 1024, 'x');
  size_t sent = 0, got = 0;
  while (got < bytes) {
    if (a.tcp.State() == cricket::PseudoTcp::TCP_ESTABLISHED) {
      while (sent < bytes) {
        int n = a.tcp.Send(buf.data(), std::min(buf.size(), bytes - sent));
        if (n <= 0) break;
        sent += n;
      }
    }
    while (!a.out.empty() || !b.out.empty()) {
      for (; !a.out.empty(); a.out.pop_front())
        b.tcp.NotifyPacket(a.out.front().data(), a.out.front().size());
      for (; !b.out.empty(); b.out.pop_front())
        a.tcp.NotifyPacket(b.out.front().data(), b.out.front().size());
    }
    int n;
    while ((n = b.tcp.Recv(buf.data(), buf.size())) > 0) got += n;
    clock.AdvanceTime(1);
    a.tcp.NotifyClock(talk_base::Time());
    b.tcp.NotifyClock(talk_base::Time());
    DrainEvents();
  }
}

// --- benchmarks -------------------------------------------------------------

std::map<std::string, double> g_rate;  // bytes per second by case

// Kernel TCP is fast enough to need more bytes for a steady figure.
size_t KernelBytes() { return 512 * MB; }
size_t PseudoBytes(int per_mille) {
  return per_mille == 0 ? 64 * MB : per_mille <= 10 ? 16 * MB : 4 * MB;
}

void BM_KernelTcp(benchmark::State& state) {
  int drop = static_cast<int>(state.range(0));
  if (drop > 0 && !g_netns) {
    state.SkipWithError("no network namespace for drops");
    return;
  }
  SetDrop(drop);
  size_t bytes = KernelBytes();
  double rate = 0;
  for (auto _ : state) rate = KernelTcp(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["MB/s"] = rate / MB;
  g_rate["tcp/" + std::to_string(drop)] = rate;
}

void BM_PseudoTcpUdp(benchmark::State& state) {
  int drop = static_cast<int>(state.range(0));
  SetDrop(drop);
  size_t bytes = PseudoBytes(drop);
  double rate = 0;
  for (auto _ : state) rate = PseudoTcpUdp(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["MB/s"] = rate / MB;
  g_rate["ptcp/" + std::to_string(drop)] = rate;
}

BENCHMARK(BM_KernelTcp)
    ->Arg(0)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PseudoTcpUdp)
    ->Arg(0)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  talk_base::LogMessage::LogToDebug(talk_base::LS_WARNING);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--inmemory_mb=", 14) == 0) {
      // For: valgrind --tool=callgrind --toggle-collect='*TransferInMemory*'
      //      pseudotcp_bench --inmemory_mb=16
      // then instructions / 16 is the count per MB.
      TransferInMemory(static_cast<size_t>(atoi(argv[i] + 14)) * MB);
      return 0;
    }
  }

  g_netns = EnterOwnNetns();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("\npseudo-TCP over loopback UDP (MTU %d) / kernel TCP over loopback\n",
         kMtu);
  const char* how = g_netns ? "same nftables drop for both"
                            : "pseudo-TCP drops itself; kernel TCP clean";
  for (int drop : {0, 10, 50}) {
    std::string d = std::to_string(drop);
    double p = g_rate["ptcp/" + d];
    double k = g_rate["tcp/" + d];
    if (k == 0) k = g_rate["tcp/0"];
    if (p == 0 || k == 0) continue;
    printf("  drop %4.1f%%: %8.1f MB/s vs %8.1f MB/s  ratio %.4f%s\n",
           drop / 10.0, p / MB, k / MB, p / k,
           drop && !g_netns ? " (kernel clean)" : "");
  }
  printf("  (%s)\n", how);
  return 0;
}
