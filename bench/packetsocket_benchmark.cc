// Packet sockets on loopback against raw non-blocking sockets doing the same
// work in a select() loop, measured in the same run:
//
//   TCP: a plain blocking writer sends 2-byte-length-framed 1200-byte
//        packets; the receiver splits the frames (AsyncTCPSocket on a
//        Thread, or a raw recv() loop with the same framing).
//   UDP: a plain sender sends 200-byte datagrams; the receiver counts them
//        (AsyncUDPSocket on a Thread, or a raw recvfrom() loop).
//
// The ratios (packet socket time / raw time) are printed at the end.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "talk/base/asynctcpsocket.h"
#include "talk/base/asyncudpsocket.h"
#include "talk/base/thread.h"

namespace {

// Each TCP frame is 2 + 1200 = 1202 bytes on the wire, so one iteration moves 5000 × 1202 =
// 6,010,000 bytes; the UDP side sends 2000 × 200 = 400,000 payload bytes.
const int kTcpPackets = 5000;
const size_t kTcpPayload = 1200;
const int kUdpPackets = 2000;
const size_t kUdpPayload = 200;

// A port of 0 lets bind() pick a free port, which PortOf then reads back.
sockaddr_in Loopback(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// After bind() to port 0, getsockname reports the port the kernel chose; the writer and sender
// threads need it to know where to connect.
int PortOf(int s) {
  sockaddr_in a = {};
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Writes kTcpPackets frames to a connection to |port|, blocking.
void TcpWriter(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    return;
  }
  // The length prefix is big-endian: 1200 = 0x04B0 gives bytes 0x04 and 0xB0, the same framing the
  // receivers split on.
  std::vector<char> frame(2 + kTcpPayload, 'x');
  frame[0] = static_cast<char>(kTcpPayload >> 8);
  frame[1] = static_cast<char>(kTcpPayload & 0xFF);
  for (int i = 0; i < kTcpPackets; ++i) {
    size_t off = 0;
    // send() may take only part of a frame, so it loops until all 1202 bytes are out. MSG_NOSIGNAL
    // makes a closed peer return an error instead of raising SIGPIPE.
    while (off < frame.size()) {
      ssize_t n = send(s, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        close(s);
        return;
      }
      off += n;
    }
  }
  close(s);
}

// Raw: accept, then recv into a buffer and split frames, select() between.
void BM_TcpFramed_Raw(benchmark::State& state) {
  // Each iteration builds a new listener, connection and writer thread, so accept and thread setup
  // fall inside the measured real time.
  for (auto _ : state) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(l, 1);
    std::thread writer(TcpWriter, PortOf(l));
    int c = accept(l, NULL, NULL);
    // The accepted socket is made non-blocking so recv() after select() cannot block; a negative
    // result such as EAGAIN just goes back to select().
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    // 65538 bytes hold the largest frame a 16-bit length allows (2 + 65535), so a partial frame
    // always fits behind the bytes already buffered.
    std::vector<char> buf(65538);
    size_t fill = 0;
    int packets = 0;
    while (packets < kTcpPackets) {
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(c, &rd);
      select(c + 1, &rd, NULL, NULL, NULL);
      ssize_t n = recv(c, buf.data() + fill, buf.size() - fill, 0);
      // A result of 0 means the writer closed, which ends the loop even if fewer than kTcpPackets
      // frames arrived.
      if (n == 0) break;
      if (n < 0) continue;
      fill += n;
      size_t pos = 0;
      // Splits whole frames only. With fill = 3000 and two 1202-byte frames, pos stops at 2404 and
      // the remaining 596 bytes stay as a partial frame.
      while (fill - pos >= 2) {
        size_t len = (static_cast<unsigned char>(buf[pos]) << 8) |
                     static_cast<unsigned char>(buf[pos + 1]);
        if (fill - pos < 2 + len) break;
        benchmark::DoNotOptimize(buf[pos + 2]);
        ++packets;
        pos += 2 + len;
      }
      // The partial frame moves to the front of the buffer so the next recv() appends to it.
      memmove(buf.data(), buf.data() + pos, fill - pos);
      fill -= pos;
    }
    writer.join();
    close(c);
    close(l);
  }
  state.SetItemsProcessed(state.iterations() * kTcpPackets);
}
BENCHMARK(BM_TcpFramed_Raw)->UseRealTime()->Unit(benchmark::kMillisecond);

// Counts packets from SignalReadPacket for both the TCP and the UDP runs; it is also the handler
// of the message it posts to itself.
class PacketCounter : public sigslot::has_slots<>,
                      public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
  void OnPacket(talk_base::AsyncPacketSocket*, const char* data, size_t,
                const talk_base::SocketAddress&) {
    benchmark::DoNotOptimize(data[0]);
    // The thread's Get returns on a message, not on socket events: post one
    // when the last packet is in.
    if (++packets == target) {
      // The post goes to the benchmark thread, whose Get() is delivering this callback, so the
      // loop can then see that the count has reached the target.
      talk_base::Thread::Current()->Post(this);
    }
  }
  // Keeps the accepted socket so the iteration can delete it, and routes its framed packets to
  // OnPacket.
  void OnNew(talk_base::AsyncPacketSocket*, talk_base::AsyncPacketSocket* s) {
    accepted = s;
    s->SignalReadPacket.connect(this, &PacketCounter::OnPacket);
  }
  int packets = 0;
  int target = 0;
  talk_base::AsyncPacketSocket* accepted = nullptr;
};

void BM_TcpFramed_AsyncTCPSocket(benchmark::State& state) {
  talk_base::Thread* self = talk_base::Thread::Current();
  for (auto _ : state) {
    talk_base::AsyncSocket* ls =
        self->socketserver()->CreateAsyncSocket(SOCK_STREAM);
    ls->Bind(talk_base::SocketAddress("127.0.0.1", 0));
    talk_base::AsyncTCPSocket listener(ls, true);
    PacketCounter counter;
    counter.target = kTcpPackets;
    listener.SignalNewConnection.connect(&counter, &PacketCounter::OnNew);
    std::thread writer(TcpWriter, listener.GetLocalAddress().port());
    // Socket reads happen inside Get()'s wait; the count is checked after every return, whether
    // from the posted message or the 1000 ms timeout.
    while (counter.packets < kTcpPackets) {
      talk_base::Message msg;
      if (self->Get(&msg, 1000)) self->Dispatch(&msg);
    }
    writer.join();
    delete counter.accepted;
  }
  state.SetItemsProcessed(state.iterations() * kTcpPackets);
}
BENCHMARK(BM_TcpFramed_AsyncTCPSocket)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Sends kUdpPackets datagrams to |port|, pacing a little so loopback does
// not drop them.
void UdpSender(int port) {
  // Yields at i = 63, 127, … 1983, which is 31 times for 2000 datagrams.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(port);
  char payload[kUdpPayload] = {0};
  for (int i = 0; i < kUdpPackets; ++i) {
    sendto(s, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&a),
           sizeof(a));
    if (i % 64 == 63) std::this_thread::yield();
  }
  close(s);
}

// Asks for an 8 MiB receive buffer, which the kernel may clamp. It returns the descriptor so the
// call can wrap socket().
int BigReceiveBuffer(int s) {
  int size = 8 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return s;
}

void BM_Udp_Raw(benchmark::State& state) {
  // Counts the datagrams actually received, so dropped ones lower the reported rate; the TCP
  // benchmarks assume every frame arrived.
  int64_t received = 0;
  for (auto _ : state) {
    int s = BigReceiveBuffer(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    std::thread sender(UdpSender, PortOf(s));
    char buf[65536];
    int packets = 0;
    while (packets < kUdpPackets) {
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(s, &rd);
      timeval tv = {1, 0};
      // If nothing arrives for one second, the rest are taken as lost and the iteration ends
      // short.
      if (select(s + 1, &rd, NULL, NULL, &tv) <= 0) break;  // lost ones
      sockaddr_in from;
      socklen_t len = sizeof(from);
      // Drains every queued datagram until recvfrom fails with nothing left. len is reset because
      // each call overwrites it.
      while (recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from),
                      &len) >= 0) {
        ++packets;
        len = sizeof(from);
      }
    }
    sender.join();
    received += packets;
    close(s);
  }
  state.SetItemsProcessed(received);
}
BENCHMARK(BM_Udp_Raw)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Udp_AsyncUDPSocket(benchmark::State& state) {
  talk_base::Thread* self = talk_base::Thread::Current();
  int64_t received = 0;
  for (auto _ : state) {
    talk_base::AsyncSocket* s =
        self->socketserver()->CreateAsyncSocket(SOCK_DGRAM);
    talk_base::AsyncUDPSocket* udp = talk_base::AsyncUDPSocket::Create(
        s, talk_base::SocketAddress("127.0.0.1", 0));
    // Uses the same 8 MiB request as the raw receiver so both lose datagrams under the same buffer
    // size.
    udp->SetOption(talk_base::Socket::OPT_RCVBUF, 8 << 20);
    PacketCounter counter;
    counter.target = kUdpPackets;
    udp->SignalReadPacket.connect(&counter, &PacketCounter::OnPacket);
    std::thread sender(UdpSender, udp->GetLocalAddress().port());
    // The loop ends after 1000 ms without a new packet, matching the raw loop's one-second
    // select() timeout.
    uint32_t idle_since = talk_base::Time();
    int last = 0;
    while (counter.packets < kUdpPackets &&
           talk_base::TimeSince(idle_since) < 1000) {
      talk_base::Message msg;
      if (self->Get(&msg, 100)) self->Dispatch(&msg);
      if (counter.packets != last) {
        last = counter.packets;
        idle_since = talk_base::Time();
      }
    }
    sender.join();
    received += counter.packets;
    // Deleted only after the sender has joined, so no datagram arrives at a socket that no longer
    // exists.
    delete udp;
  }
  state.SetItemsProcessed(received);
}
BENCHMARK(BM_Udp_AsyncUDPSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // Keeps items_per_second from iteration runs only, keyed by benchmark name; aggregate rows
      // are skipped.
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rate_[run.benchmark_name()] = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios, packet socket cost / raw socket cost per packet "
                "(1.00 = equal, lower is better):\n");
    Print("AsyncTCPSocket framed receive throughput",
          "BM_TcpFramed_AsyncTCPSocket/real_time", "BM_TcpFramed_Raw/real_time");
    Print("AsyncUDPSocket packet rate", "BM_Udp_AsyncUDPSocket/real_time",
          "BM_Udp_Raw/real_time");
  }

 private:
  void Print(const char* what, const std::string& ours,
             const std::string& raw) {
    if (!rate_.count(ours) || !rate_.count(raw) || rate_[ours] <= 0) return;
    // A rate ratio raw/ours equals the cost ratio ours/raw per packet. For example, raw at 500k/s
    // and ours at 400k/s print 1.25x.
    std::printf("  %-44s %.2fx\n", what, rate_[raw] / rate_[ours]);
  }
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Sets up the thread manager before any benchmark calls Thread::Current() on this thread.
  talk_base::ThreadManager::Instance();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
