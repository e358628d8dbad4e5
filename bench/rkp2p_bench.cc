// RKP2P stream throughput over the punched path across the network rig
// against kernel TCP between the same two hosts, without loss and with 1% of
// the packets dropped by the core router, all in one run.
//
// Both client hosts sit behind cone NATs, so the RKP2P stream can only come
// up on a stun channel that punched both NATs (each host's own address is
// out of the other's reach). The baseline is one kernel TCP connection from
// c1 to c2 on the same route, through a port that the benchmark forwards on
// c2's NAT to c2 (TCP cannot punch). Each figure is an echo: the end on c1 writes
// BYTES of seeded random bytes, the end on c2 sends them back, and the c1
// end checks the SHA-256 of what returned; throughput is BYTES per second in
// each direction. The stream ends are two processes signed in to the local
// service on the rig's server host (rkcore/rkp2pstream_testpeer, the STUN
// server set to the service's); the baseline is rkcore/tunnelecho_testpeer
// over one kernel TCP connection. Needs root (network namespaces), prosody
// and coturn.
//
//   rkp2p_bench [BYTES]     (default 32 MB)

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/xmpphelp/tunnelpeer_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace {

// The "ms=" of the sender's done line, or -1 (the reason printed).
int Finish(rktest::PeerProcess& sender, rktest::PeerProcess& echo, const char* what) {
  const std::string done = rktest::WaitPeerLine(sender, "done ", 600000);
  sender.CloseInput();
  echo.CloseInput();
  if (done.find("sha=ok") == std::string::npos) {
    printf("  %s echo failed: %s\n", what, done.c_str());
    return -1;
  }
  return atoi(done.substr(done.find("ms=") + 3).c_str());
}

bool Ready(rktest::PeerProcess& echo, rktest::PeerProcess& sender) {
  if (rktest::WaitPeerLine(echo, "ready ", 30000).compare(0, 6, "ready ") == 0 &&
      rktest::WaitPeerLine(sender, "ready ", 30000).compare(0, 6, "ready ") == 0)
    return true;
  printf("  not ready: %s %s\n", echo.Errors().substr(0, 300).c_str(),
         sender.Errors().substr(0, 300).c_str());
  return false;
}

int StreamEcho(talk_base::RigService& rs, long long bytes) {
  const std::vector<std::string> size = {"--bytes=" + std::to_string(bytes)};
  rktest::PeerProcess echo, sender;
  if (!rktest::StartStreamPeer(&echo, rs, "c2", "bob", "echo", size) ||
      !rktest::StartStreamPeer(&sender, rs, "c1", "alice", "send", size) ||
      !Ready(echo, sender))
    return -1;
  sender.Send("go\n");
  return Finish(sender, echo, "stream");
}

const int kTcpPort = 5201;

// TCP to c2's NAT at kTcpPort reaches c2.
bool ForwardTcpPort(talk_base::RigService& rs) {
  const std::string c2 = rs.rig().host("c2")->address.ToString();
  const std::string port = std::to_string(kTcpPort);
  int status = 0;
  const std::string out = rs.rig().Exec(
      "nat2",
      "nft add chain ip rignat prerouting '{ type nat hook prerouting priority -100; }' && "
      "nft add rule ip rignat prerouting iifname wan0 tcp dport " + port + " dnat to " + c2 +
          ":" + port + " && "
      "nft insert rule ip rignat forward iifname wan0 ip daddr " + c2 + " tcp dport " + port +
          " accept",
      &status);
  if (status != 0)
    printf("  no port forward on nat2: %s\n", out.c_str());
  return status == 0;
}

int TcpEcho(talk_base::RigService& rs, long long bytes) {
  const std::string peer = rktest::BinaryDir() + "/rkcore/tunnelecho_testpeer";
  const std::string c2_ip = rs.rig().host("c2")->outside.ToString();
  rktest::PeerProcess echo, sender;
  if (!ForwardTcpPort(rs))
    return -1;
  if (!echo.Start({"ip", "netns", "exec", rs.rig().host("c2")->netns, peer, "--role=tcp-echo",
                   "--listen=" + std::to_string(kTcpPort)}) ||
      !sender.Start({"ip", "netns", "exec", rs.rig().host("c1")->netns, peer, "--role=tcp-send",
                     "--tcp=" + c2_ip + ":" + std::to_string(kTcpPort), "--bytes=" + std::to_string(bytes)}) ||
      !Ready(echo, sender))
    return -1;
  sender.Send("go\n");
  return Finish(sender, echo, "tcp");
}

}  // namespace

int main(int argc, char** argv) {
  const long long bytes = argc > 1 ? atoll(argv[1]) : 32LL << 20;
  rktest::SetDirsFromProgram();

  printf("echo of %lld bytes between c1 and c2, each behind a cone NAT; MB/s in each direction\n",
         bytes);
  printf("%6s %10s %10s %12s\n", "loss", "stream", "tcp", "stream/tcp");
  int failures = 0;
  for (int loss : {0, 1}) {
    talk_base::RigService rs;
    talk_base::NetRig::Options options;
    options.c1 = "cone";
    options.c2 = "cone";
    options.loss_percent = loss;
    if (rs.Start(options) != talk_base::NetRig::kUp) {
      printf("the rig with the local service did not start (root, prosody and coturn needed):\n%s\n",
             rs.log().c_str());
      return 1;
    }
    const int stream_ms = StreamEcho(rs, bytes);
    const int tcp_ms = TcpEcho(rs, bytes);
    if (stream_ms <= 0 || tcp_ms <= 0) {
      ++failures;
      continue;
    }
    const double mb = bytes / 1048576.0;
    const double stream = mb / (stream_ms / 1000.0);
    const double tcp = mb / (tcp_ms / 1000.0);
    printf("%5d%% %10.2f %10.2f %12.3f\n", loss, stream, tcp, stream / tcp);
    fflush(stdout);
  }
  return failures ? 1 : 0;
}
