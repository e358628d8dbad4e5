// HTTP download throughput through the session pipes (requesting pipe ->
// tunnel -> serving pipe, all on this thread, control messages as real
// session-info actions over a stanza bus) against the same download from
// the same nginx directly, in one run; curl is the client every time. The
// tunnel is either the product's (pseudo-TCP over an in-process datagram
// link that reports its route as a real transport does, so the pseudo-TCP
// cuts the segments of a real path) or an in-process stream pair, which
// shows the pipes' own cost. The thread runs as the login thread's loop
// does: messages as they come, socket events in between.
// Best of three runs each; prints MB/s and the ratios to direct. The
// pseudo-TCP figure is also set against the tunnel alone: the same bytes
// written into one end of a second pseudo-TCP link and read from the other
// on the same thread, as fast as the stream's events allow. tunnel_bench
// sets the pipes against the tunnel on the paths of the network rig.
//
// A blocked tunnel write waits for the stream's SE_WRITE. A last figure
// shows what a block costs when the tunnel's buffer is small enough to
// block on every chunk.
//
//   build/release/bench/sessionpipe_bench

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace {

using sessionpipe::testing::PipeRig;
using sessionpipe::testing::PseudoTcpLink;

const size_t kBodySize = 100u << 20;
// Through the pseudo-TCP tunnel every byte goes in 1164-byte segments: a
// smaller body.
const size_t kTunnelBodySize = 16u << 20;
const size_t kSmallBodySize = 256u << 10;
const int kRuns = 3;

// Seconds curl reports for one GET of url, or a negative value on failure.
// With a rig, the rig is served while curl runs.
double CurlSeconds(const std::string& url, size_t size, PipeRig* rig) {
  rktest::PeerProcess curl;
  if (!curl.Start({"curl", "-s", "-o", "/dev/null", "-w",
                   "%{time_total} %{size_download}\n", url}))
    return -1;
  int status = rig ? rig->RunWhileServing(&curl, 600000) : curl.Wait(600000);
  double seconds = -1;
  unsigned long long got = 0;
  if (status != 0 ||
      sscanf(curl.Output().c_str(), "%lf %llu", &seconds, &got) != 2 ||
      got != size)
    return -1;
  return seconds;
}

// Moves `size` bytes from the serving end of a pseudo-TCP link to its
// requesting end, writing on SE_WRITE and reading on SE_READ.
class TunnelBulk : public sigslot::has_slots<> {
 public:
  TunnelBulk(talk_base::StreamInterface* out, talk_base::StreamInterface* in,
             size_t size)
      : out_(out), in_(in), size_(size), chunk_(65536, 'x') {
    out_->SignalEvent.connect(this, &TunnelBulk::OnEvent);
    in_->SignalEvent.connect(this, &TunnelBulk::OnEvent);
  }
  bool done() const { return received_ == size_; }
  void Kick() {
    Write();
    Read();
  }

 private:
  void OnEvent(talk_base::StreamInterface* stream, int events, int) {
    if (stream == out_ && (events & talk_base::SE_WRITE)) Write();
    if (stream == in_ && (events & talk_base::SE_READ)) Read();
  }
  void Write() {
    while (sent_ < size_) {
      size_t n = 0;
      int error = 0;
      if (out_->Write(chunk_.data(), std::min(chunk_.size(), size_ - sent_),
                      &n, &error) != talk_base::SR_SUCCESS)
        return;
      sent_ += n;
    }
  }
  void Read() {
    char buffer[65536];
    for (;;) {
      size_t n = 0;
      int error = 0;
      if (in_->Read(buffer, sizeof(buffer), &n, &error) !=
          talk_base::SR_SUCCESS)
        return;
      received_ += n;
    }
  }

  talk_base::StreamInterface* out_;
  talk_base::StreamInterface* in_;
  size_t size_;
  std::string chunk_;
  size_t sent_ = 0;
  size_t received_ = 0;
};

// Seconds the tunnel alone takes for size bytes, on the same kind of link
// and with the thread run as while curl runs; negative on failure.
double TunnelSeconds(size_t size, bool no_delay) {
  PseudoTcpLink link;
  link.no_delay = no_delay;
  link.report_route = true;
  if (!link.Open() || !link.Join()) return -1;
  talk_base::StreamInterface* out = link.serving_stream();
  talk_base::StreamInterface* in = link.requesting_stream();
  if (!sessionpipe::testing::PumpUntil([&] {
        return out->GetState() == talk_base::SS_OPEN &&
               in->GetState() == talk_base::SS_OPEN;
      }))
    return -1;
  TunnelBulk bulk(out, in, size);
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(600);
  bulk.Kick();
  while (!bulk.done()) {
    if (std::chrono::steady_clock::now() > end) return -1;
    sessionpipe::testing::ServeFor(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
      .count();
}

std::string Url(int port, const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
}

}  // namespace

int main() {
  if (!rktest::HaveProgram("nginx") || !rktest::HaveProgram("curl")) {
    fprintf(stderr, "sessionpipe_bench: needs nginx and curl\n");
    return 1;
  }
  talk_base::NginxPeer nginx;
  std::string big = sessionpipe::testing::WritePatternFile(nginx.root() + "/",
                                                           kBodySize);
  std::string small = sessionpipe::testing::WritePatternFile(
      nginx.root() + "/", kSmallBodySize);
  std::string medium = sessionpipe::testing::WritePatternFile(
      nginx.root() + "/", kTunnelBodySize);
  if (big.empty() || small.empty() || medium.empty()) {
    fprintf(stderr, "sessionpipe_bench: cannot write the bodies\n");
    return 1;
  }
  if (!nginx.Start()) {
    fprintf(stderr, "sessionpipe_bench: nginx: %s\n", nginx.Errors().c_str());
    return 1;
  }

  PipeRig rig(nginx.port(), PipeRig::kStreamPair);
  PipeRig tunnel(nginx.port(), PipeRig::kPseudoTcp);
  // The same with the tunnel set at both ends as the product sets the
  // tunnels its bridges carry (Nagle's rule off, acknowledgements at once).
  PipeRig quick(nginx.port(), PipeRig::kPseudoTcp);
  quick.pseudo_tcp->no_delay = true;
  tunnel.pseudo_tcp->report_route = true;
  quick.pseudo_tcp->report_route = true;
  if (!rig.Start() || !tunnel.Start() || !quick.Start()) {
    fprintf(stderr, "sessionpipe_bench: the pipes did not come up\n");
    return 1;
  }
  double direct_best = 1e9, pipes_best = 1e9;
  double medium_direct = 1e9, tunnel_best = 1e9, alone_best = 1e9;
  double quick_best = 1e9, quick_alone_best = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    double direct = CurlSeconds(Url(nginx.port(), big), kBodySize, nullptr);
    double pipes = CurlSeconds(Url(rig.port(), big), kBodySize, &rig);
    double direct_medium =
        CurlSeconds(Url(nginx.port(), medium), kTunnelBodySize, nullptr);
    double through =
        CurlSeconds(Url(tunnel.port(), medium), kTunnelBodySize, &tunnel);
    double alone = TunnelSeconds(kTunnelBodySize, false);
    double quick_through =
        CurlSeconds(Url(quick.port(), medium), kTunnelBodySize, &quick);
    double quick_alone = TunnelSeconds(kTunnelBodySize, true);
    if (direct <= 0 || pipes <= 0 || direct_medium <= 0 || through <= 0 ||
        alone <= 0 || quick_through <= 0 || quick_alone <= 0) {
      fprintf(stderr, "sessionpipe_bench: a download failed\n");
      return 1;
    }
    direct_best = std::min(direct_best, direct);
    pipes_best = std::min(pipes_best, pipes);
    medium_direct = std::min(medium_direct, direct_medium);
    tunnel_best = std::min(tunnel_best, through);
    alone_best = std::min(alone_best, alone);
    quick_best = std::min(quick_best, quick_through);
    quick_alone_best = std::min(quick_alone_best, quick_alone);
  }

  // A tunnel that holds only 8 KB for its reader: nearly every 64 KB chunk
  // blocks, and each block waits for the stream to take bytes again.
  PipeRig tight(nginx.port(), PipeRig::kStreamPair);
  tight.pair->requesting_stream()->capacity = 8192;
  tight.pair->serving_stream()->capacity = 8192;
  double tight_direct = 1e9, tight_pipes = 1e9;
  if (!tight.Start()) {
    fprintf(stderr, "sessionpipe_bench: the tight pipes did not come up\n");
    return 1;
  }
  for (int run = 0; run < kRuns; ++run) {
    double direct =
        CurlSeconds(Url(nginx.port(), small), kSmallBodySize, nullptr);
    double pipes = CurlSeconds(Url(tight.port(), small), kSmallBodySize, &tight);
    if (direct <= 0 || pipes <= 0) {
      fprintf(stderr, "sessionpipe_bench: a small download failed\n");
      return 1;
    }
    tight_direct = std::min(tight_direct, direct);
    tight_pipes = std::min(tight_pipes, pipes);
  }

  double mb = static_cast<double>(kBodySize) / (1 << 20);
  double small_mb = static_cast<double>(kSmallBodySize) / (1 << 20);
  double small_kb = static_cast<double>(kSmallBodySize) / 1024;
  printf("HTTP download of %.0f MB from nginx on loopback with curl (best of %d)\n",
         mb, kRuns);
  printf("  direct                   %8.1f MB/s  (%.3f s)\n", mb / direct_best,
         direct_best);
  printf("  pipes, stream pair       %8.1f MB/s  (%.3f s)\n", mb / pipes_best,
         pipes_best);
  printf("  ratio pipes (stream pair) / direct throughput: %.3f\n",
         direct_best / pipes_best);
  double medium_mb = static_cast<double>(kTunnelBodySize) / (1 << 20);
  printf("HTTP download of %.0f MB through the pseudo-TCP tunnel (best of %d)\n",
         medium_mb, kRuns);
  printf("  direct                   %8.1f MB/s  (%.3f s)\n",
         medium_mb / medium_direct, medium_direct);
  printf("  pipes, pseudo-TCP tunnel %8.2f MB/s  (%.3f s)\n",
         medium_mb / tunnel_best, tunnel_best);
  printf("  ratio pipes (pseudo-TCP) / direct throughput: %.4f\n",
         medium_direct / tunnel_best);
  printf("  tunnel alone             %8.2f MB/s  (%.3f s)\n",
         medium_mb / alone_best, alone_best);
  printf("  ratio pipes (pseudo-TCP) / tunnel alone throughput: %.3f\n",
         alone_best / tunnel_best);
  printf("  bridged pipes            %8.2f MB/s  (%.3f s)\n",
         medium_mb / quick_best, quick_best);
  printf("  bridged tunnel alone     %8.2f MB/s  (%.3f s)\n",
         medium_mb / quick_alone_best, quick_alone_best);
  printf("  ratio bridged pipes / bridged tunnel alone throughput: %.3f\n",
         quick_alone_best / quick_best);
  printf("Blocked-write cost: %.0f KB through a tunnel holding 8 KB\n",
         small_kb);
  printf("  direct          %8.1f MB/s  (%.3f s)\n", small_mb / tight_direct,
         tight_direct);
  printf("  through pipes   %8.2f MB/s  (%.3f s)\n", small_mb / tight_pipes,
         tight_pipes);
  printf("  ratio pipes / direct throughput: %.4f\n", tight_direct / tight_pipes);
  return 0;
}
