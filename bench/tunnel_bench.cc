// Tunnel throughput across the network rig against kernel TCP between the
// same two hosts, and against the pseudo-TCP's window limit (61440 bytes per
// round trip), at added delays of 0, 20 and 50 ms, all in one run.
//
// Each figure is an echo: the end on c1 writes BYTES of seeded random bytes,
// the end on c2 sends them back, and the c1 end checks the SHA-256 of what
// returned; throughput is BYTES per second in each direction. The tunnel ends
// are two processes signed in to the local service on the rig's server host
// (rkcore/tunnelecho_testpeer); the baseline is the same program over one
// kernel TCP connection. The round trip is ping's average between c1 and c2.
// Needs root (network namespaces) and prosody.
//
//   tunnel_bench [BYTES]     (default 8 MB)

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"

namespace {

std::string g_peer;

// The "ms=" of the sender's done line, or -1 (the reason printed).
int Echo(talk_base::RigService& rs, bool tunnel, long long bytes) {
  const std::string c1 = rs.rig().host("c1")->netns;
  const std::string c2 = rs.rig().host("c2")->netns;
  const std::string c2_ip = rs.rig().host("c2")->address.ToString();
  const std::string domain = rs.service()->domain();
  const std::string size = "--bytes=" + std::to_string(bytes);
  rktest::PeerProcess echo, sender;
  if (tunnel) {
    const std::vector<std::string> common = {
        "--server=" + rs.xmpp_address().ToString(), "--domain=" + domain,
        "--resource=rk_echo", "--stun=" + rs.stun_address().ToString(),
        "--relay=" + rs.relay_udp_address().ToString(), "--peer=bob@" + domain + "/rk_echo", size};
    std::vector<std::string> b = {"ip", "netns", "exec", c2, g_peer, "--user=bob", "--role=echo"};
    std::vector<std::string> a = {"ip", "netns", "exec", c1, g_peer, "--user=alice", "--role=send"};
    b.insert(b.end(), common.begin(), common.end());
    a.insert(a.end(), common.begin(), common.end());
    if (!echo.Start(b) || !sender.Start(a))
      return -1;
  } else {
    if (!echo.Start({"ip", "netns", "exec", c2, g_peer, "--role=tcp-echo", "--listen=5201"}) ||
        !sender.Start({"ip", "netns", "exec", c1, g_peer, "--role=tcp-send",
                       "--tcp=" + c2_ip + ":5201", size}))
      return -1;
  }
  auto ready = [](const std::string& l) { return l.compare(0, 6, "ready ") == 0; };
  if (echo.WaitForLine(ready, 30000) < 0 || sender.WaitForLine(ready, 30000) < 0) {
    printf("  not ready: %s %s\n", echo.Errors().substr(0, 300).c_str(),
           sender.Errors().substr(0, 300).c_str());
    return -1;
  }
  sender.Send("go\n");
  int i = sender.WaitForLine(
      [](const std::string& l) { return l.compare(0, 5, "done ") == 0 || l.compare(0, 6, "error ") == 0; },
      600000);
  const std::string done = i < 0 ? "" : sender.Line(i);
  sender.CloseInput();
  echo.CloseInput();
  if (done.find("sha=ok") == std::string::npos) {
    printf("  %s echo failed: %s\n", tunnel ? "tunnel" : "tcp", done.c_str());
    return -1;
  }
  return atoi(done.substr(done.find("ms=") + 3).c_str());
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

  printf("echo of %lld bytes between the rig's hosts c1 and c2; MB/s in each direction\n", bytes);
  printf("%6s %8s %10s %10s %10s %12s %14s\n", "delay", "rtt ms", "tunnel", "tcp",
         "window", "tunnel/tcp", "tunnel/window");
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
    const double rtt = PingMs(rs);
    const int tunnel_ms = Echo(rs, true, bytes);
    const int tcp_ms = Echo(rs, false, bytes);
    if (tunnel_ms <= 0 || tcp_ms <= 0 || rtt <= 0) {
      ++failures;
      continue;
    }
    const double mb = bytes / 1048576.0;
    const double tunnel = mb / (tunnel_ms / 1000.0);
    const double tcp = mb / (tcp_ms / 1000.0);
    const double window = 61440 / 1048576.0 / (rtt / 1000.0);
    printf("%4dms %8.2f %10.2f %10.2f %10.2f %12.3f %14.3f\n", delay, rtt, tunnel, tcp, window,
           tunnel / tcp, tunnel / window);
    fflush(stdout);
  }
  return failures ? 1 : 0;
}
