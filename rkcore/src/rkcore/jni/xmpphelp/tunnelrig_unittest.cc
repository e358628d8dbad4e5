// ctest-labels: realpeer slow
// ctest-timeout: 900
// An echo tunnel between two processes on the rig's client hosts, both
// signed in to the local service on the server host: the sender writes 50 MB
// of random bytes, the other end echoes them, and the sender checks the
// SHA-256 of what came back. Over the direct path and with 1% of the
// packets dropped.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/xmpphelp/tunnelpeer_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace {

const long long kBytes = 50LL << 20;

struct Case {
  const char* name;
  talk_base::NetRig::Options options;
};

TEST(TunnelRig, EchoFiftyMegabytesAndCheckTheDigest) {
  std::vector<Case> cases(4);
  cases[0].name = "direct";
  cases[1].name = "1% loss";
  cases[1].options.loss_percent = 1;
  cases[2].name = "both behind cone NATs";
  cases[2].options.c1 = "cone";
  cases[2].options.c2 = "cone";
  cases[3].name = "relay, every direct path dropped";
  cases[3].options.block = "direct";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    talk_base::RigService rs;
    RK_START_RIG_SERVICE(rs, c.options);
    const std::vector<std::string> bytes = {"--bytes=" + std::to_string(kBytes)};
    rktest::PeerProcess a, b;
    ASSERT_TRUE(rktest::StartTunnelPeer(&b, rs, "c2", "bob", "echo", bytes));
    ASSERT_TRUE(rktest::StartTunnelPeer(&a, rs, "c1", "alice", "send", bytes));
    ASSERT_NE("", rktest::WaitPeerLine(b, "ready ", 60000)) << b.Output() << b.Errors();
    ASSERT_NE("", rktest::WaitPeerLine(a, "ready ", 60000)) << a.Output() << a.Errors();
    a.Send("go\n");
    const std::string done = rktest::WaitPeerLine(a, "done ", 600000);
    EXPECT_NE(std::string::npos, done.find("bytes=" + std::to_string(kBytes)))
        << done << "\n" << a.Errors() << "\n" << b.Errors();
    EXPECT_NE(std::string::npos, done.find("sha=ok")) << done;
    std::printf("%s: %s\n", c.name, done.c_str());
    a.CloseInput();
    b.CloseInput();
  }
}

}  // namespace
