// The remote file manager across the network rig, in one run: one file
// downloaded by curl on c1 from c2, once from nginx on c2 straight over TCP
// between the two hosts and once through the file manager (alice on c1 opens
// bob's file manager on c2 by number and code, as the application does
// through the exported calls, and her host fetches from her local port with
// libcurl, as the application does: the port serves her process only; bob's
// item serves the same file from nginx's folder); prints both throughputs
// and their ratio. The rig's server host runs the local service; both
// clients are tools/rkhost_static. Needs root (network namespaces),
// prosody, coturn, nginx and curl.
//
//   filemanager_bench [MEGABYTES]   (default 200)

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/export/righost_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "talk/base/netrig_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

typedef std::chrono::steady_clock Clock;

const char kCode[] = "bench-code";

int Fail(const std::string& why) {
  fprintf(stderr, "filemanager_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  rktest::SetDirsFromProgram();
  size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 200;
  const size_t bytes = megabytes * 1000 * 1000;
  for (const char* program : {"nginx", "curl"}) {
    if (!rktest::HaveProgram(program))
      return Fail(std::string("needs ") + program);
  }
  talk_base::RigService rs;
  if (rs.Start(talk_base::NetRig::Options()) != talk_base::NetRig::kUp)
    return Fail("rig: " + rs.log());
  rktest::TempFolder tmp("rk_fmbench");
  // nginx's folder is also the one bob's file manager serves: one copy of
  // the file for both.
  talk_base::NginxPeer nginx;
  const std::string name = sessionpipe::testing::WritePatternFile(nginx.root() + "/", bytes);
  if (tmp.path().empty() || name.empty())
    return Fail("no source file");
  const std::string want = sessionpipe::testing::Sha256File(nginx.root() + "/" + name);
  {
    // Started from inside c2, nginx and its port are c2's.
    talk_base::ScopedNetns in(rs.rig().host("c2")->netns);
    if (!in.ok() || !nginx.Start(true))
      return Fail("no nginx on c2: " + nginx.Errors());
  }
  auto in = [&](const std::string& host, std::vector<std::string> args) {
    std::vector<std::string> all = rktest::InRigHost(rs, host);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  // Fetches url on c1: seconds, or a negative number on failure (-2: the
  // body differs). The copy is removed: two of the file would be a lot of
  // /tmp.
  auto fetch = [&](const std::string& url) {
    const std::string into = tmp.path() + "fetched.bin";
    rktest::PeerProcess curl;
    Clock::time_point t0 = Clock::now();
    if (!curl.Start(in("c1", {"curl", "-sS", "-f", "--max-time", "1800", "-o", into, url})) ||
        curl.Wait(1850000) != 0) {
      fprintf(stderr, "curl: %s\n", curl.Errors().c_str());
      return -1.0;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    bool same = sessionpipe::testing::Sha256File(into) == want;
    unlink(into.c_str());
    return same ? s : -2.0;
  };

  const std::string c2 = rs.rig().host("c2")->address.ToString();
  double plain_s = fetch("http://" + c2 + ":" + std::to_string(nginx.port()) + "/" + name);
  if (plain_s < 0)
    return Fail("the GET from nginx failed");

  std::unique_ptr<rktest::Host> alice_host = rktest::StartRigHost(rs, "c1", "alice");
  std::unique_ptr<rktest::Host> bob_host = rktest::StartRigHost(rs, "c2", "bob");
  rktest::Host& alice = *alice_host;
  rktest::Host& bob = *bob_host;
  if (!rktest::WaitSignedIn({&alice, &bob}, 60000))
    return Fail("a client did not sign in:\n" + alice.Output() + bob.Output());
  bob.Send(std::string("setcode ") + kCode);
  if (bob.WaitForPrefix("setcode", 60000) < 0)
    return Fail("no code set");
  bob.Send("ftproot " + nginx.root());
  if (bob.WaitForPrefix("ftproot", 60000) < 0)
    return Fail("no folder set");
  // By number ("bob" gets the sign-in's domain) and code.
  alice.Send(std::string("ftpopen bob ") + kCode);
  int at = alice.WaitForPrefix("ftpopen ", 60000);
  const std::string id = at < 0 ? "-1" : alice.Line(at).substr(8);
  if (id == "-1")
    return Fail("ftpopen failed:\n" + alice.Output());
  const std::string opened = " " + std::to_string(static_cast<unsigned>(atoi(id.c_str()))) + " 100 ";
  at = alice.WaitForText(opened, 120000);
  if (at < 0)
    return Fail("no local port:\n" + alice.Output() + bob.Output());
  const std::string line = alice.Line(at);
  const std::string local = line.substr(line.find(opened) + opened.size());
  // From alice's own process: the port closes other programs out.
  const std::string into = tmp.path() + "fetched.bin";
  Clock::time_point t0 = Clock::now();
  alice.Send("httpget http://127.0.0.1:" + local + "/file/get?path=/" + name +
             " " + into);
  at = alice.WaitForPrefix("httpget ", 1850000);
  double fm_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (at < 0 || alice.Line(at) != "httpget 200")
    fm_s = -1;
  else if (sessionpipe::testing::Sha256File(into) != want)
    fm_s = -2;
  unlink(into.c_str());
  if (fm_s < 0)
    return Fail("the GET through the file manager failed:\n" + bob.Errors().substr(0, 2000));

  double plain_mbs = bytes / plain_s / 1e6;
  double fm_mbs = bytes / fm_s / 1e6;
  printf("HTTP GET of %zu MB from c2 to curl on c1 across the rig (open hosts)\n", megabytes);
  printf("%-32s %10s %10s\n", "", "seconds", "MB/s");
  printf("%-32s %10.2f %10.2f\n", "nginx on c2, direct TCP", plain_s, plain_mbs);
  printf("%-32s %10.2f %10.2f\n", "through the file manager", fm_s, fm_mbs);
  printf("ratio (file manager / nginx): %.4f\n", fm_mbs / plain_mbs);
  alice.Send("ftpclose " + id);
  alice.Quit();
  bob.Quit();
  return 0;
}
