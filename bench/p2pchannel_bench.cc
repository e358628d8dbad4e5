// Packets per second and round-trip time over the connection that a P2P
// transport channel chooses, against plain UDP sockets between the same two
// hosts, measured in the same run; prints both figures and the ratios.
//
// The two ends sit on the client hosts c1 and c2 of the network rig (open
// hosts; every packet crosses the rig's core router). Where the rig cannot
// be built (no root, no namespaces) the benchmark refuses to run: loopback
// figures would pass for the rig's. The channel is measured twice: with UDP ports and with TCP ports
// on both ends (between open hosts it chooses the TCP pair when it has one).
// Both ends run on the calling thread, for the channel (its event
// loop polled without waiting) and for the baseline (poll(2) on the
// sockets) alike, so the ratios show what the channel, its ports and the
// event loop add per packet.
//
//   p2pchannel_bench [PACKETS]     PACKETS per size and run (default 20000)

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/logging.h"
#include "talk/base/netrig_testutil.h"
#include "testsupport/realpeer.h"
#include "talk/base/network.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/p2ptransportchannel.h"
#include "talk/p2p/base/testallocator_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int kWindow = 32;        // packets in flight at most
const int kRuns = 3;           // best of
const int kRttRounds = 2000;
const int kStallMs = 200;      // outstanding packets count as lost after this
const size_t kSizes[] = {100, 1200};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Makes sockets in a host of the rig while it lives (nothing on loopback).
std::unique_ptr<talk_base::ScopedNetns> InHost(const std::string& netns) {
  if (netns.empty()) return nullptr;
  return std::unique_ptr<talk_base::ScopedNetns>(new talk_base::ScopedNetns(netns));
}

// One end of the measured path: a channel with one UDP port on its host.
class ChannelEnd : public sigslot::has_slots<> {
 public:
  ChannelEnd(talk_base::Thread* thread, talk_base::PacketSocketFactory* factory,
             const talk_base::IPAddress& ip, const std::string& netns, bool tcp)
      : network_("bench", "bench end", ip),
        netns_(netns),
        allocator_([=](cricket::PortAllocatorSession*) {
          std::vector<talk_base::Network*> nets = {&network_};
          return tcp ? cricket::testing::MakeTcpPorts(thread, factory, nets, 1.0f)
                     : cricket::testing::MakeUdpPorts(thread, factory, nets, 1.0f);
        }),
        channel_("tcp", "bench", nullptr, &allocator_) {
    channel_.SignalCandidateReady.connect(this, &ChannelEnd::OnCandidateReady);
    channel_.SignalReadPacket.connect(this, &ChannelEnd::OnReadPacket);
  }

  void Start() {
    channel_.Connect();
    auto in_host = InHost(netns_);
    channel_.OnSignalingReady();
  }

  // A TCP connection opens its socket here: in this end's host.
  void Pair(const std::vector<cricket::Candidate>& remote) {
    auto in_host = InHost(netns_);
    for (const cricket::Candidate& c : remote) channel_.OnCandidate(c);
  }

  cricket::P2PTransportChannel& channel() { return channel_; }
  const std::vector<cricket::Candidate>& candidates() const { return candidates_; }

  uint64_t received = 0;
  bool echo = false;

 private:
  void OnCandidateReady(cricket::TransportChannelImpl*, const cricket::Candidate& c) {
    candidates_.push_back(c);
  }
  void OnReadPacket(cricket::TransportChannel*, const char* data, size_t size) {
    ++received;
    if (echo) channel_.SendPacket(data, size);
  }

  talk_base::Network network_;
  std::string netns_;
  cricket::testing::TestPortAllocator allocator_;
  cricket::P2PTransportChannel channel_;
  std::vector<cricket::Candidate> candidates_;
};

// The plain baseline: one non-blocking UDP socket per host.
class RawEnd {
 public:
  RawEnd(const talk_base::IPAddress& ip, const std::string& netns) {
    auto in_host = InHost(netns);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip.v4AddressAsHostOrderInteger());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
    socklen_t len = sizeof(addr_);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
  }
  ~RawEnd() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0 && addr_.sin_port != 0; }

  bool SendTo(const RawEnd& to, const char* data, size_t size) {
    return sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&to.addr_),
                  sizeof(to.addr_)) == static_cast<ssize_t>(size);
  }
  // Reads what has arrived, waiting up to wait_ms for the first packet;
  // returns how many packets (each echoed to `echo_to` when given).
  int Drain(int wait_ms, RawEnd* echo_to = nullptr) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return 0;
    char buf[2048];
    int n = 0;
    for (;;) {
      ssize_t got = recv(fd_, buf, sizeof(buf), 0);
      if (got < 0) break;
      ++n;
      if (echo_to) SendTo(*echo_to, buf, static_cast<size_t>(got));
    }
    return n;
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

struct Rate {
  double pps = 0;
  uint64_t lost = 0;
};

// Sends `packets` from one end to the other with at most kWindow in flight;
// send(data, size) queues one packet, poll() serves the ends and returns the
// count received so far.
Rate Measure(int packets, size_t size, const std::function<bool(const char*, size_t)>& send,
             const std::function<uint64_t()>& poll_received) {
  std::string payload(size, 'x');
  int64_t base = static_cast<int64_t>(poll_received());
  int64_t sent = 0, received = 0, lost = 0;
  Clock::time_point start = Clock::now(), progress = start;
  while (received + lost < packets) {
    while (sent < packets && sent - received - lost < kWindow &&
           send(payload.data(), payload.size()))
      ++sent;
    int64_t now_received = static_cast<int64_t>(poll_received()) - base;
    if (now_received != received) {
      received = now_received;
      progress = Clock::now();
    } else if (Seconds(progress) * 1000 > kStallMs) {
      lost = std::max<int64_t>(0, sent - received);
      progress = Clock::now();
    }
    if (Seconds(start) > 60) break;
  }
  Rate r;
  r.pps = static_cast<double>(received) / Seconds(start);
  r.lost = static_cast<uint64_t>(std::max<int64_t>(0, sent - received));
  return r;
}

// Mean round trip in microseconds of `rounds` single packets echoed by the
// far end; negative when one does not come back within a second.
double MeasureRtt(int rounds, const std::function<void()>& send_one,
                  const std::function<bool(int wait_ms)>& back) {
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point t0 = Clock::now();
    send_one();
    bool got = false;
    while (!got && Seconds(t0) < 1.0) got = back(1);
    if (!got) return -1;
    total += Seconds(t0);
  }
  return total / rounds * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int packets = argc > 1 ? atoi(argv[1]) : 20000;
  if (packets <= 0) packets = 20000;
  talk_base::LogMessage::LogToDebug(talk_base::LS_WARNING);

  // The rig's script is found from the program's own place, wherever it
  // is started from.
  rktest::SetDirsFromProgram();
  talk_base::NetRig rig;
  talk_base::NetRig::Result rig_result = rig.Start(talk_base::NetRig::Options());
  if (rig_result != talk_base::NetRig::kUp) {
    fprintf(stderr, "p2pchannel_bench: no network rig (%s); not measured\n",
            rig_result == talk_base::NetRig::kRefused ? "namespaces refused (root needed)"
                                                      : "rig failed");
    return 1;
  }
  std::string ns1 = rig.host("c1")->netns;
  std::string ns2 = rig.host("c2")->netns;
  talk_base::IPAddress ip1 = rig.host("c1")->address;
  talk_base::IPAddress ip2 = rig.host("c2")->address;

  talk_base::Thread* thread = talk_base::Thread::Current();
  talk_base::BasicPacketSocketFactory factory(thread->socketserver());
  RawEnd raw_a(ip1, ns1), raw_b(ip2, ns2);
  if (!raw_a.ok() || !raw_b.ok()) {
    fprintf(stderr, "p2pchannel_bench: cannot make the plain UDP sockets\n");
    return 1;
  }
  uint64_t raw_received = 0;
  auto serve = [&] { cricket::testing::RunDue(thread); };

  printf("P2P transport channel against plain UDP, rig hosts c1 (%s) and c2 (%s), one thread "
         "for both ends\n",
         ip1.ToString().c_str(), ip2.ToString().c_str());
  // Between open hosts the channel chooses a TCP pair when both ends have
  // TCP ports, else a UDP pair: both are measured.
  for (bool tcp : {false, true}) {
    ChannelEnd a(thread, &factory, ip1, ns1, tcp);
    ChannelEnd b(thread, &factory, ip2, ns2, tcp);
    a.Start();
    b.Start();
    a.Pair(b.candidates());
    b.Pair(a.candidates());
    Clock::time_point t0 = Clock::now();
    while (Seconds(t0) < 10 && !(a.channel().writable() && b.channel().writable() &&
                                 a.channel().readable() && b.channel().readable())) {
      serve();
      thread->socketserver()->Wait(1, true);
    }
    if (!a.channel().writable() || !b.channel().writable()) {
      fprintf(stderr, "p2pchannel_bench: the %s channels found no path within 10 s\n",
              tcp ? "TCP" : "UDP");
      return 1;
    }
    printf("  chosen connection: %s\n", a.channel().best_connection()->ToString().c_str());

    for (size_t size : kSizes) {
      Rate best_channel, best_raw;
      for (int run = 0; run < kRuns; ++run) {
        Rate ch = Measure(
            packets, size,
            [&](const char* d, size_t n) { return a.channel().SendPacket(d, n) > 0; },
            [&] {
              serve();
              return b.received;
            });
        Rate raw = Measure(
            packets, size, [&](const char* d, size_t n) { return raw_a.SendTo(raw_b, d, n); },
            [&] {
              raw_received += raw_b.Drain(0);
              return raw_received;
            });
        if (ch.pps > best_channel.pps) best_channel = ch;
        if (raw.pps > best_raw.pps) best_raw = raw;
      }
      printf("    %4zu-byte packets: channel %9.0f pps (lost %llu), UDP %9.0f pps (lost %llu), "
             "ratio channel/UDP %.2f\n",
             size, best_channel.pps, static_cast<unsigned long long>(best_channel.lost),
             best_raw.pps, static_cast<unsigned long long>(best_raw.lost),
             best_raw.pps > 0 ? best_channel.pps / best_raw.pps : 0);
    }

    b.echo = true;
    std::string one(100, 'r');
    double channel_rtt = 1e12, raw_rtt = 1e12;
    for (int run = 0; run < kRuns; ++run) {
      double ch = MeasureRtt(
          kRttRounds, [&] { a.channel().SendPacket(one.data(), one.size()); },
          [&](int) {
            uint64_t before = a.received;
            serve();
            return a.received != before;
          });
      double raw = MeasureRtt(
          kRttRounds, [&] { raw_a.SendTo(raw_b, one.data(), one.size()); },
          [&](int wait_ms) {
            raw_b.Drain(wait_ms, &raw_a);
            return raw_a.Drain(wait_ms) > 0;
          });
      if (ch > 0) channel_rtt = std::min(channel_rtt, ch);
      if (raw > 0) raw_rtt = std::min(raw_rtt, raw);
    }
    if (channel_rtt >= 1e12 || raw_rtt >= 1e12) {
      fprintf(stderr, "p2pchannel_bench: round trips did not come back\n");
      return 1;
    }
    printf("    round trip (100 bytes, mean of %d): channel %.1f us, UDP %.1f us, "
           "ratio channel/UDP %.2f\n",
           kRttRounds, channel_rtt, raw_rtt, channel_rtt / raw_rtt);
  }
  return 0;
}
