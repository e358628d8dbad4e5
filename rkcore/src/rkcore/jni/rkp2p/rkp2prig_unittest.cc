// ctest-labels: realpeer slow
// ctest-timeout: 900
// RKP2P streams between two processes on the rig's client hosts, both signed
// in to the local service on the server host, each session, tunnel and
// stream made by the test peer (rkp2pstream_testpeer). Behind two cone NATs
// the stun channels punch through and carry 50 MB there and back with equal
// SHA-256; behind a symmetric NAT no channel comes up and the session ends
// with "channel_unavailable".
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/xmpphelp/tunnelpeer_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace {

const long long kBytes = 50LL << 20;

TEST(RKP2PRig, ConeNatsPunchThroughAndMoveFiftyMegabytes) {
  talk_base::RigService rs;
  talk_base::NetRig::Options options;
  options.c1 = "cone";
  options.c2 = "cone";
  RK_START_RIG_SERVICE(rs, options);
  const std::vector<std::string> bytes = {"--bytes=" + std::to_string(kBytes)};
  rktest::PeerProcess a, b;
  ASSERT_TRUE(rktest::StartStreamPeer(&b, rs, "c2", "bob", "echo", bytes));
  ASSERT_TRUE(rktest::StartStreamPeer(&a, rs, "c1", "alice", "send", bytes));
  ASSERT_NE("", rktest::WaitPeerLine(b, "ready ", 30000)) << b.Output() << b.Errors();
  ASSERT_NE("", rktest::WaitPeerLine(a, "ready ", 30000)) << a.Output() << a.Errors();
  a.Send("go\n");
  // Channels give up 10 s after they start; the punch comes well before.
  ASSERT_EQ("established", rktest::WaitPeerLine(a, "established", 60000))
      << a.Output() << "\n" << b.Output();
  const std::string done = rktest::WaitPeerLine(a, "done ", 600000);
  EXPECT_NE(std::string::npos, done.find("bytes=" + std::to_string(kBytes)))
      << done << "\n" << a.Errors() << "\n" << b.Errors();
  EXPECT_NE(std::string::npos, done.find("sha=ok")) << done;
  std::printf("cone NATs: %s\n", done.c_str());
  // The only way through was the punched one: the hosts' own addresses are
  // behind their NATs, where the local channels cannot reach.
  const bool punched = a.Output().find("client port ready!") != std::string::npos ||
                       b.Output().find("client port ready!") != std::string::npos;
  EXPECT_TRUE(punched) << a.Output();
  a.CloseInput();
  b.CloseInput();
}

TEST(RKP2PRig, SymmetricNatPunchFailsAndEndsTheSession) {
  talk_base::RigService rs;
  talk_base::NetRig::Options options;
  options.c1 = "sym";
  options.c2 = "cone";
  RK_START_RIG_SERVICE(rs, options);
  rktest::PeerProcess a, b;
  ASSERT_TRUE(rktest::StartStreamPeer(&b, rs, "c2", "bob", "echo", {}));
  ASSERT_TRUE(rktest::StartStreamPeer(&a, rs, "c1", "alice", "send", {"--bytes=1000"}));
  ASSERT_NE("", rktest::WaitPeerLine(b, "ready ", 30000)) << b.Output() << b.Errors();
  ASSERT_NE("", rktest::WaitPeerLine(a, "ready ", 30000)) << a.Output() << a.Errors();
  a.Send("go\n");
  // Every channel times out 10 s after it starts (the mirrored ones start
  // when the peer's announcement arrives); then a side whose channels all
  // failed ends the session, and the other side hears why. When both give
  // up at once, both hear it.
  auto termination = [](const std::string& line) {
    return line.compare(0, 11, "terminated ") == 0;
  };
  bool heard = false;
  for (int i = 0; i < 120 && !heard; ++i) {
    heard = a.WaitForLine(termination, 500) >= 0 || b.WaitForLine(termination, 500) >= 0;
  }
  ASSERT_TRUE(heard) << a.Output() << "\n" << b.Output();
  int unavailable = 0;
  int terminated = 0;
  for (rktest::PeerProcess* p : {&a, &b}) {
    for (const std::string& line : p->Lines()) {
      EXPECT_NE("established", line);
      EXPECT_NE(0, line.compare(0, 6, "error ")) << line;
      if (line == "unavailable")
        ++unavailable;
      if (line.compare(0, 11, "terminated ") == 0) {
        EXPECT_EQ("terminated channel_unavailable", line);
        ++terminated;
      }
    }
  }
  EXPECT_GE(unavailable, 1) << a.Output() << "\n" << b.Output();
  EXPECT_GE(terminated, 1) << a.Output() << "\n" << b.Output();
  a.CloseInput();
  b.CloseInput();
}

}  // namespace
