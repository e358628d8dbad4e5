// ctest-labels: remote realpeer slow
// ctest-timeout: 300
// A 200 MB body each way through requesting pipe -> tunnel -> serving pipe:
// a GET from python's http.server, a PUT to nginx and the GET of it back,
// compared by SHA-256.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "talk/base/tempfolder_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace sessionpipe {
namespace testing {
namespace {

const size_t kBig = 200u << 20;

TEST(PipesWithCurl, BigGetFromPythonServer) {
  RK_REQUIRE_PROGRAM("curl");
  RK_REQUIRE_PROGRAM("python3");
  talk_base::ScopedTempFolder served("rk_pipe_served");
  talk_base::ScopedTempFolder fetched("rk_pipe_fetched");
  std::string name = WritePatternFile(served.path(), kBig);
  ASSERT_FALSE(name.empty());
  rktest::PythonPeer server;
  ASSERT_TRUE(server.Start(kPythonHttpServer, {served.path()}));
  PipeRig rig(server.port());
  ASSERT_TRUE(rig.Start());
  ASSERT_EQ(0, RunCurl(&rig, CurlGetArgs(rig.port(), {name}, fetched.path()),
                       400000));
  EXPECT_EQ(Sha256File(served.path() + name), Sha256File(fetched.path() + name));
}

TEST(PipesWithCurl, BigPutAndGetThroughNginx) {
  RK_REQUIRE_PROGRAM("curl");
  RK_REQUIRE_PROGRAM("nginx");
  talk_base::ScopedTempFolder local("rk_pipe_local");
  talk_base::ScopedTempFolder fetched("rk_pipe_fetched");
  std::string name = WritePatternFile(local.path(), kBig);
  ASSERT_FALSE(name.empty());
  talk_base::NginxPeer nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Errors();
  PipeRig rig(nginx.port());
  ASSERT_TRUE(rig.Start());
  ASSERT_EQ(0, RunCurl(&rig, CurlPutArgs(rig.port(), {name}, local.path()),
                       400000));
  ASSERT_EQ(0, RunCurl(&rig, CurlGetArgs(rig.port(), {name}, fetched.path()),
                       400000));
  std::string want = Sha256File(local.path() + name);
  EXPECT_EQ(want, Sha256File(nginx.root() + "/" + name));
  EXPECT_EQ(want, Sha256File(fetched.path() + name));
}

}  // namespace
}  // namespace testing
}  // namespace sessionpipe
