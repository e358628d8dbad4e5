// ctest-labels: remote realpeer slow
// ctest-timeout: 1200
// HTTP through requesting pipe -> tunnel -> serving pipe between two clients
// in two processes on the network rig's hosts, both signed in to the local
// service: curl on c1 talks to the requesting half's listener on c1's
// 127.0.0.1, nginx listens on c2's 127.0.0.1 behind the serving half, and
// the tunnel between them is the product's, pseudo-TCP over the P2P path
// that the hosts' candidates find. Every body is compared by SHA-256 with
// what was put or served.
//
// Both ends set the tunnel as the product does, so on the rig's direct path
// (no added delay) the 200 MB bodies take seconds each way.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "rkcore/src/rkcore/jni/xmpphelp/tunnelpeer_testutil.h"
#include "talk/base/netrig_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace sessionpipe {
namespace testing {
namespace {

const int kCurlMs = 500000;

long long MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
}

// Each curl run is one local connection, one after another over the one
// tunnel: a run that puts every file and one that gets them back, each
// keeping its connection alive across the requests and ended by curl
// ("viewerdisconnected"); then one run per small file whose connection
// nginx ends ("Connection: close", so "serverdisconnected").
void PutAndGetAcross(const talk_base::NetRig::Options& options,
                     const std::vector<size_t>& sizes) {
  talk_base::RigService rs;
  RK_START_RIG_SERVICE(rs, options);
  rktest::TempFolder local("rk_pipe_local");
  rktest::TempFolder fetched("rk_pipe_fetched");
  rktest::TempFolder closed("rk_pipe_closed");
  std::vector<std::string> names;
  for (size_t size : sizes) {
    names.push_back(WritePatternFile(local.path(), size));
    ASSERT_FALSE(names.back().empty());
  }
  talk_base::NginxPeer nginx;
  {
    // Started from inside c2, nginx and its loopback port are c2's.
    talk_base::ScopedNetns in(rs.rig().host("c2")->netns);
    ASSERT_TRUE(in.ok());
    ASSERT_TRUE(nginx.Start()) << nginx.Errors();
  }

  rktest::PeerProcess requesting, serving;
  ASSERT_TRUE(rktest::StartTunnelPeer(&serving, rs, "c2", "bob", "pipe-serve",
                                      {"--serve-port=" + std::to_string(nginx.port())}));
  ASSERT_TRUE(rktest::StartTunnelPeer(&requesting, rs, "c1", "alice", "pipe-request", {}));
  ASSERT_NE("", rktest::WaitPeerLine(serving, "ready ", 30000)) << serving.Errors();
  ASSERT_NE("", rktest::WaitPeerLine(requesting, "ready ", 30000)) << requesting.Errors();
  requesting.Send("go\n");
  const std::string listening = rktest::WaitPeerLine(requesting, "listening ", 60000);
  ASSERT_EQ(0u, listening.find("listening ")) << listening << requesting.Errors()
                                              << serving.Errors();
  const int port = atoi(listening.c_str() + 10);
  auto in_c1 = [&rs](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "netns", "exec", rs.rig().host("c1")->netns});
    return args;
  };

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, RunCurl(nullptr, in_c1(CurlPutArgs(port, names, local.path())), kCurlMs))
      << serving.Errors();
  const long long put_ms = MsSince(start);
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, RunCurl(nullptr, in_c1(CurlGetArgs(port, names, fetched.path())), kCurlMs))
      << serving.Errors();
  printf("put in %lld ms, got back in %lld ms\n", put_ms, MsSince(start));
  const size_t small = std::min<size_t>(2, names.size());
  for (size_t i = 0; i < small; ++i) {
    std::vector<std::string> args = CurlGetArgs(port, {names[i]}, closed.path());
    args.insert(args.begin() + 1, {"-H", "Connection: close"});
    ASSERT_EQ(0, RunCurl(nullptr, in_c1(args), 60000)) << serving.Errors();
  }
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string want = Sha256File(local.path() + names[i]);
    EXPECT_EQ(want, Sha256File(nginx.root() + "/" + names[i]));
    EXPECT_EQ(want, Sha256File(fetched.path() + names[i]));
    if (i < small) {
      EXPECT_EQ(want, Sha256File(closed.path() + names[i]));
    }
  }
  requesting.CloseInput();
  serving.CloseInput();
}

TEST(PipesAcrossRig, PutAndGetUpTo200MegabytesOverTheDirectPath) {
  RK_REQUIRE_PROGRAM("curl");
  RK_REQUIRE_PROGRAM("nginx");
  PutAndGetAcross(talk_base::NetRig::Options(), {1024, 65537, 200u << 20});
}

TEST(PipesAcrossRig, PutAndGetBehindConeNats) {
  RK_REQUIRE_PROGRAM("curl");
  RK_REQUIRE_PROGRAM("nginx");
  talk_base::NetRig::Options options;
  options.c1 = "cone";
  options.c2 = "cone";
  PutAndGetAcross(options, {1024, 65537, 1u << 20});
}

}  // namespace
}  // namespace testing
}  // namespace sessionpipe
