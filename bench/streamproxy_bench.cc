// The stream proxy across the network rig, in one run: one file fetched by
// curl on c1 from a python HTTP server on c2, once straight over TCP between
// the two hosts and once through alice's stream-proxy listener on c1 (the
// tunnel to bob on c2, whose item connects to the same server on its
// 127.0.0.1); prints both throughputs and their ratio. The rig's server host
// runs the local service; both clients are tools/rkhost_static. Needs root
// (network namespaces), prosody, coturn, python3 and curl.
//
//   streamproxy_bench [MEGABYTES]   (default 50)

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/export/righost_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int kHttpPort = 18081;

int Fail(const std::string& why) {
  fprintf(stderr, "streamproxy_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  rktest::SetDirsFromProgram();
  size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 50;
  const size_t bytes = megabytes * 1000 * 1000;
  talk_base::RigService rs;
  if (rs.Start(talk_base::NetRig::Options()) != talk_base::NetRig::kUp)
    return Fail("rig: " + rs.log());
  rktest::TempFolder tmp("rk_proxybench");
  const std::string name =
      tmp.path().empty() ? "" : sessionpipe::testing::WritePatternFile(tmp.path(), bytes);
  if (name.empty())
    return Fail("no source file");
  const std::string want = sessionpipe::testing::Sha256File(tmp.path() + name);
  auto in = [&](const std::string& host, std::vector<std::string> args) {
    std::vector<std::string> all = rktest::InRigHost(rs, host);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  // Fetches url on c1 into `into`: seconds, or a negative number on failure.
  auto fetch = [&](const std::string& url, const std::string& into) {
    rktest::PeerProcess curl;
    Clock::time_point t0 = Clock::now();
    if (!curl.Start(in("c1", {"curl", "-s", "--max-time", "900", "-o", into, url})) ||
        curl.Wait(950000) != 0)
      return -1.0;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return sessionpipe::testing::Sha256File(into) == want ? s : -2.0;
  };

  rktest::PeerProcess http;
  if (!http.Start(in("c2", {"python3", "-m", "http.server", "--bind", "0.0.0.0",
                            "--directory", tmp.path(), std::to_string(kHttpPort)})))
    return Fail("no HTTP server");
  const std::string c2 = rs.rig().host("c2")->address.ToString();
  const std::string direct = "http://" + c2 + ":" + std::to_string(kHttpPort) + "/" + name;
  bool up = false;
  for (int i = 0; i < 60 && !up; ++i) {
    rktest::PeerProcess probe;
    up = probe.Start(in("c1", {"curl", "-s", "-o", "/dev/null", "--max-time", "2",
                               "http://" + c2 + ":" + std::to_string(kHttpPort) + "/"})) &&
         probe.Wait(5000) == 0;
  }
  if (!up)
    return Fail("the HTTP server did not answer: " + http.Errors());
  double plain_s = fetch(direct, tmp.path() + "plain.bin");
  if (plain_s < 0)
    return Fail("the direct GET failed");

  const std::string domain = rs.service()->domain();
  std::unique_ptr<rktest::Host> alice_host = rktest::StartRigHost(rs, "c1", "alice");
  std::unique_ptr<rktest::Host> bob_host = rktest::StartRigHost(rs, "c2", "bob");
  rktest::Host& alice = *alice_host;
  rktest::Host& bob = *bob_host;
  if (!rktest::WaitSignedIn({&alice, &bob}, 60000))
    return Fail("a client did not sign in:\n" + alice.Output() + bob.Output());
  bob.Send("setcode 314159");
  if (bob.WaitForPrefix("setcode", 60000) < 0)
    return Fail("no code set");
  alice.Send("proxy bob@" + domain + "/rk_bob 314159 {\"ip\":\"127.0.0.1\",\"port\":" +
             std::to_string(kHttpPort) + "}");
  int at = alice.WaitFor(
      [](const std::string& l) {
        return l.compare(0, 12, "streamproxy ") == 0 && l.find(" 100 ") != std::string::npos;
      },
      120000);
  if (at < 0)
    return Fail("no stream-proxy listener:\n" + alice.Output() + bob.Output());
  const std::string line = alice.Line(at);
  const std::string listener = line.substr(line.rfind(' ') + 1);
  double proxy_s = fetch("http://127.0.0.1:" + listener + "/" + name, tmp.path() + "proxied.bin");
  if (proxy_s < 0)
    return Fail("the GET through the stream proxy failed");

  double plain_mbs = bytes / plain_s / 1e6;
  double proxy_mbs = bytes / proxy_s / 1e6;
  printf("HTTP GET across the rig (open hosts), %zu MB\n", megabytes);
  printf("%-28s %10s %10s\n", "", "seconds", "MB/s");
  printf("%-28s %10.2f %10.2f\n", "direct TCP", plain_s, plain_mbs);
  printf("%-28s %10.2f %10.2f\n", "through the stream proxy", proxy_s, proxy_mbs);
  printf("ratio (proxy / direct): %.4f\n", proxy_mbs / plain_mbs);
  alice.Quit();
  bob.Quit();
  return 0;
}
