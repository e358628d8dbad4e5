// ctest-labels: remote realpeer slow
// ctest-timeout: 300
// Big bodies through requesting pipe -> tunnel -> serving pipe, compared by
// SHA-256: 200 MB each way (a GET from python's http.server, a PUT to nginx
// and the GET of it back) over the in-process stream pair, where only the
// pipes bound the speed; 8 MB each way over the product's pseudo-TCP tunnel,
// whose in-process link moves well under a megabyte a second.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace sessionpipe {
namespace testing {
namespace {

const size_t kBig = 200u << 20;

TEST(PipesWithCurl, BigGetFromPythonServer) {
  RK_REQUIRE_PROGRAM("curl");
  RK_REQUIRE_PROGRAM("python3");
  rktest::TempFolder served("rk_pipe_served");
  rktest::TempFolder fetched("rk_pipe_fetched");
  std::string name = WritePatternFile(served.path(), kBig);
  ASSERT_FALSE(name.empty());
  rktest::PythonPeer server;
  ASSERT_TRUE(server.Start(kPythonHttpServer, {served.path()}));
  PipeRig rig(server.port(), PipeRig::kStreamPair);
  ASSERT_TRUE(rig.Start());
  ASSERT_EQ(0, RunCurl(&rig, CurlGetArgs(rig.port(), {name}, fetched.path()),
                       250000));
  EXPECT_EQ(Sha256File(served.path() + name), Sha256File(fetched.path() + name));
}

// One body put to nginx and got back through the pipes.
void PutAndGet(size_t size, PipeRig::Tunnel tunnel) {
  rktest::TempFolder local("rk_pipe_local");
  rktest::TempFolder fetched("rk_pipe_fetched");
  std::string name = WritePatternFile(local.path(), size);
  ASSERT_FALSE(name.empty());
  talk_base::NginxPeer nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Errors();
  PipeRig rig(nginx.port(), tunnel);
  ASSERT_TRUE(rig.Start());
  ASSERT_EQ(0, RunCurl(&rig, CurlPutArgs(rig.port(), {name}, local.path()),
                       120000));
  ASSERT_EQ(0, RunCurl(&rig, CurlGetArgs(rig.port(), {name}, fetched.path()),
                       120000));
  std::string want = Sha256File(local.path() + name);
  EXPECT_EQ(want, Sha256File(nginx.root() + "/" + name));
  EXPECT_EQ(want, Sha256File(fetched.path() + name));
}

TEST(PipesWithCurl, BigPutAndGetThroughNginx) {
  RK_REQUIRE_PROGRAM("curl");
  RK_REQUIRE_PROGRAM("nginx");
  PutAndGet(kBig, PipeRig::kStreamPair);
}

TEST(PipesWithCurl, PutAndGetOverPseudoTcpTunnel) {
  RK_REQUIRE_PROGRAM("curl");
  RK_REQUIRE_PROGRAM("nginx");
  PutAndGet(8u << 20, PipeRig::kPseudoTcp);
}

}  // namespace
}  // namespace testing
}  // namespace sessionpipe
