// ctest-labels: remote realpeer
// Real HTTP through requesting pipe -> tunnel -> serving pipe, with curl as
// the local client and python's http.server or nginx as the far side's
// server; the tunnel is the product's (sessions negotiated over a stanza
// bus, pseudo-TCP over an in-process datagram link). Each file is compared
// by SHA-256 with what was served or stored. Bigger bodies: the bulk tests.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace sessionpipe {
namespace testing {
namespace {

const size_t kSizes[] = {1024, 65537, 512u << 10};

// python's http.server answers HTTP/1.0 and closes every connection: each
// GET is a connection of its own that ends from the server's side
// ("serverdisconnected") or from curl's, which has read its answer, or
// both at once; one after another over the one tunnel.
TEST(PipesWithCurl, GetFromPythonServer) {
  RK_REQUIRE_PROGRAM("curl");
  RK_REQUIRE_PROGRAM("python3");
  rktest::TempFolder served("rk_pipe_served");
  rktest::TempFolder fetched("rk_pipe_fetched");
  std::vector<std::string> names;
  for (size_t size : kSizes) names.push_back(WritePatternFile(served.path(), size));
  rktest::PythonPeer server;
  ASSERT_TRUE(server.Start(kPythonHttpServer, {served.path()}));

  PipeRig rig(server.port());
  ASSERT_TRUE(rig.Start());
  // One curl run per file: the next connection comes only after the last
  // client is gone (a client that opens its next connection while the held
  // one is open is refused).
  for (const std::string& name : names) {
    ASSERT_EQ(0, RunCurl(&rig, CurlGetArgs(rig.port(), {name}, fetched.path()),
                         120000));
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Sha256File(served.path() + name), Sha256File(fetched.path() + name));
  }
  EXPECT_EQ(static_cast<int>(names.size()), rig.requesting->viewers);
  EXPECT_EQ(static_cast<int>(names.size()), rig.serving->connects);
}

// nginx keeps the connection alive: one curl run puts every file over one
// local connection, a second run gets them back over another; both end
// from the client's side ("viewerdisconnected").
TEST(PipesWithCurl, PutThenGetWithKeepAliveThroughNginx) {
  RK_REQUIRE_PROGRAM("curl");
  RK_REQUIRE_PROGRAM("nginx");
  rktest::TempFolder local("rk_pipe_local");
  rktest::TempFolder fetched("rk_pipe_fetched");
  std::vector<std::string> names;
  for (size_t size : kSizes) names.push_back(WritePatternFile(local.path(), size));
  talk_base::NginxPeer nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Errors();

  PipeRig rig(nginx.port());
  ASSERT_TRUE(rig.Start());
  ASSERT_EQ(0, RunCurl(&rig, CurlPutArgs(rig.port(), names, local.path()), 120000));
  ASSERT_EQ(0, RunCurl(&rig, CurlGetArgs(rig.port(), names, fetched.path()),
                       120000));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string want = Sha256File(local.path() + name);
    EXPECT_EQ(want, Sha256File(nginx.root() + "/" + name));
    EXPECT_EQ(want, Sha256File(fetched.path() + name));
  }
  EXPECT_EQ(2, rig.requesting->viewers);
  EXPECT_EQ(2, rig.serving->connects);
}

}  // namespace
}  // namespace testing
}  // namespace sessionpipe
