// Tunnel throughput across the network rig against kernel TCP between the
// same two hosts, and against the pseudo-TCP's window limit (61440 bytes per
// round trip), at added delays of 0, 20 and 50 ms, all in one run; and the
// session pipes on the same path against the tunnel.
//
// Each tunnel figure is an echo: the end on c1 writes BYTES of seeded random
// bytes, the end on c2 sends them back, and the c1 end checks the SHA-256 of
// what returned; throughput is BYTES per second in each direction. The
// tunnel ends are two processes signed in to the local service on the rig's
// server host (rkcore/tunnelecho_testpeer); the baseline is the same program
// over one kernel TCP connection. The round trip is ping's average between
// c1 and c2. Each delay has two tunnel rows: "plain" with the pseudo-TCP's
// defaults, and "bridged" set at both ends as the product sets the tunnels
// its bridges carry (remote control, file manager, stream proxy): Nagle's
// rule off and every segment acknowledged at once.
//
// The whole run's rate carries the tunnel's slow start: the window grows by
// one segment per acknowledgement from one segment, so filling it takes
// about nine round trips with an acknowledgement every second segment and
// six with one per segment. "steady" is the rate of the second half of the
// bytes, from the sender's "half" line to its "done" line. It stays under
// the window too: every acknowledgement announces the window less the
// segments not yet read, and the window reopens to the sender only with a
// later acknowledgement.
//
// "pipes" is curl on c1 fetching a body of BYTES from nginx on c2's loopback
// through the requesting half of a session pipe on c1, a tunnel, and the
// serving half on c2 (the test peer's pipe roles, bridged tunnels as in the
// product), as the file manager and the stream proxy carry their
// connections; set against the bridged tunnel's rate in one direction. Its
// time includes the pipes' connect messages through the service and a slow
// start of the then idle tunnel.
// Needs root (network namespaces), prosody, nginx and curl.
//
//   tunnel_bench [BYTES]     (default 8 MB)

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "rkcore/src/rkcore/jni/xmpphelp/tunnelpeer_testutil.h"
#include "talk/base/netrig_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace {

std::string g_peer;

bool StartsWith(const std::string& line, const char* prefix) {
  return line.compare(0, strlen(prefix), prefix) == 0;
}

// The value after "ms=" in a peer's line.
int MsOf(const std::string& line) {
  const size_t at = line.find("ms=");
  return at == std::string::npos ? -1 : atoi(line.c_str() + at + 3);
}

struct EchoTimes {
  int ms = -1;       // the whole echo
  int half_ms = -1;  // until half the bytes came back (tunnel only)
  long long half_bytes = 0;
};

// The sender's times, or ms -1 (the reason printed).
EchoTimes Echo(talk_base::RigService& rs, bool tunnel, bool bridged, long long bytes) {
  EchoTimes times;
  const std::string c1 = rs.rig().host("c1")->netns;
  const std::string c2 = rs.rig().host("c2")->netns;
  const std::string c2_ip = rs.rig().host("c2")->address.ToString();
  const std::vector<std::string> extra = {"--bytes=" + std::to_string(bytes),
                                          bridged ? "--bridged=1" : "--bridged=0"};
  rktest::PeerProcess echo, sender;
  if (tunnel) {
    if (!rktest::StartTunnelPeer(&echo, rs, "c2", "bob", "echo", extra) ||
        !rktest::StartTunnelPeer(&sender, rs, "c1", "alice", "send", extra))
      return times;
  } else {
    if (!echo.Start({"ip", "netns", "exec", c2, g_peer, "--role=tcp-echo", "--listen=5201"}) ||
        !sender.Start({"ip", "netns", "exec", c1, g_peer, "--role=tcp-send",
                       "--tcp=" + c2_ip + ":5201", extra[0]}))
      return times;
  }
  auto ready = [](const std::string& l) { return StartsWith(l, "ready "); };
  if (echo.WaitForLine(ready, 30000) < 0 || sender.WaitForLine(ready, 30000) < 0) {
    printf("  not ready: %s %s\n", echo.Errors().substr(0, 300).c_str(),
           sender.Errors().substr(0, 300).c_str());
    return times;
  }
  sender.Send("go\n");
  int i = sender.WaitForLine(
      [](const std::string& l) { return StartsWith(l, "done ") || StartsWith(l, "error "); },
      600000);
  const std::string done = i < 0 ? "" : sender.Line(i);
  sender.CloseInput();
  echo.CloseInput();
  if (done.find("sha=ok") == std::string::npos) {
    printf("  %s echo failed: %s\n", tunnel ? "tunnel" : "tcp", done.c_str());
    return times;
  }
  times.ms = MsOf(done);
  if (tunnel) {
    int h = sender.WaitForLine([](const std::string& l) { return StartsWith(l, "half "); }, 0);
    if (h >= 0) {
      const std::string half = sender.Line(h);
      times.half_ms = MsOf(half);
      times.half_bytes = atoll(half.c_str() + half.find("bytes=") + 6);
    }
  }
  return times;
}

// Seconds curl on c1 takes to fetch `name` (size bytes) from nginx on c2
// through the session pipes, or -1 (the reason printed).
double PipesSeconds(talk_base::RigService& rs, int nginx_port, const std::string& name,
                    long long size) {
  rktest::PeerProcess requesting, serving, curl;
  if (!rktest::StartTunnelPeer(&serving, rs, "c2", "bob", "pipe-serve",
                               {"--serve-port=" + std::to_string(nginx_port)}) ||
      !rktest::StartTunnelPeer(&requesting, rs, "c1", "alice", "pipe-request", {}))
    return -1;
  if (!StartsWith(rktest::WaitPeerLine(serving, "ready ", 30000), "ready ") ||
      !StartsWith(rktest::WaitPeerLine(requesting, "ready ", 30000), "ready ")) {
    printf("  pipes not ready: %s %s\n", serving.Errors().substr(0, 300).c_str(),
           requesting.Errors().substr(0, 300).c_str());
    return -1;
  }
  requesting.Send("go\n");
  const std::string listening = rktest::WaitPeerLine(requesting, "listening ", 60000);
  if (!StartsWith(listening, "listening ")) {
    printf("  pipes not listening: %s\n", listening.c_str());
    return -1;
  }
  const std::string url = "http://127.0.0.1:" + listening.substr(10) + "/" + name;
  if (!curl.Start({"ip", "netns", "exec", rs.rig().host("c1")->netns, "curl", "-s", "-o",
                   "/dev/null", "-w", "%{time_total} %{size_download}\n", url}))
    return -1;
  const int status = curl.Wait(600000);
  double seconds = -1;
  long long got = 0;
  if (status != 0 || sscanf(curl.Output().c_str(), "%lf %lld", &seconds, &got) != 2 ||
      got != size) {
    printf("  pipes download failed: status %d, %s\n", status, curl.Output().c_str());
    seconds = -1;
  }
  requesting.CloseInput();
  serving.CloseInput();
  return seconds;
}

double PingMs(talk_base::RigService& rs) {
  int status = 0;
  const std::string out = rs.rig().Exec(
      "c1", "ping -c 5 -i 0.2 -q " + rs.rig().host("c2")->address.ToString(), &status);
  const size_t at = out.find(" = ");
  if (at == std::string::npos)
    return -1;
  // "rtt min/avg/max/mdev = MIN/AVG/MAX/MDEV ms"
  const size_t slash = out.find('/', at);
  return slash == std::string::npos ? -1 : atof(out.c_str() + slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const long long bytes = argc > 1 ? atoll(argv[1]) : 8LL << 20;
  rktest::SetDirsFromProgram();
  g_peer = rktest::BinaryDir() + "/rkcore/tunnelecho_testpeer";
  if (bytes < 2 || !rktest::HaveProgram("nginx") || !rktest::HaveProgram("curl")) {
    fprintf(stderr, "tunnel_bench: needs nginx, curl and at least 2 bytes\n");
    return 1;
  }

  printf("echo of %lld bytes between the rig's hosts c1 and c2; MB/s in each direction\n", bytes);
  printf("%6s %7s %8s %8s %8s %8s %11s %14s %14s %8s %13s\n", "delay", "rtt ms", "tunnel",
         "MB/s", "tcp", "window", "tunnel/tcp", "tunnel/window", "steady/window", "pipes",
         "pipes/tunnel");
  int failures = 0;
  for (int delay : {0, 20, 50}) {
    talk_base::RigService rs;
    talk_base::NetRig::Options options;
    options.delay_ms = delay;
    if (rs.Start(options) != talk_base::NetRig::kUp) {
      printf("the rig with the local service did not start (root and prosody needed):\n%s\n",
             rs.log().c_str());
      return 1;
    }
    talk_base::NginxPeer nginx;
    const std::string body =
        sessionpipe::testing::WritePatternFile(nginx.root() + "/", static_cast<size_t>(bytes));
    bool nginx_up = false;
    {
      // Started from inside c2, nginx and its loopback port are c2's.
      talk_base::ScopedNetns in(rs.rig().host("c2")->netns);
      nginx_up = in.ok() && !body.empty() && nginx.Start();
    }
    if (!nginx_up) {
      printf("nginx did not start on c2: %s\n", nginx.Errors().c_str());
      return 1;
    }
    const double rtt = PingMs(rs);
    const EchoTimes tcp_times = Echo(rs, false, false, bytes);
    const double mb = bytes / 1048576.0;
    const double tcp = tcp_times.ms > 0 ? mb / (tcp_times.ms / 1000.0) : 0;
    const double window = 61440 / 1048576.0 / (rtt / 1000.0);
    for (bool bridged : {false, true}) {
      const EchoTimes tunnel_times = Echo(rs, true, bridged, bytes);
      const double pipes_s = bridged ? PipesSeconds(rs, nginx.port(), body, bytes) : 0;
      if (tunnel_times.ms <= 0 || tcp_times.ms <= 0 || rtt <= 0 || (bridged && pipes_s <= 0)) {
        ++failures;
        continue;
      }
      const double tunnel = mb / (tunnel_times.ms / 1000.0);
      double steady = 0;
      if (tunnel_times.half_ms >= 0 && tunnel_times.ms > tunnel_times.half_ms)
        steady = (bytes - tunnel_times.half_bytes) / 1048576.0 /
                 ((tunnel_times.ms - tunnel_times.half_ms) / 1000.0);
      printf("%4dms %7.2f %8s %8.2f %8.2f %8.2f %11.3f %14.3f %14.3f", delay, rtt,
             bridged ? "bridged" : "plain", tunnel, tcp, window, tunnel / tcp, tunnel / window,
             steady / window);
      if (bridged)
        printf(" %8.2f %13.3f\n", mb / pipes_s, mb / pipes_s / tunnel);
      else
        printf(" %8s %13s\n", "-", "-");
      fflush(stdout);
    }
  }
  return failures ? 1 : 0;
}
