// ctest-labels: realpeer slow
// A session initiate to a peer that is signed in to the local service and
// never answers: the send task gives up after its 15 s on the real clock,
// through the real server, and the session ends with a response error.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/xmpphelp/sessionpeer_testutil.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/fakechannel_testutil.h"
#include "testsupport/forkedpeer.h"
#include "testsupport/localservice.h"

namespace cricket {
namespace {

TEST(SessionSilentPeer, SendTaskGivesUpAfterFifteenSecondsOnTheRealClock) {
  rktest::LocalService service;
  RK_REQUIRE_PEER(service.running(),
                  "local service unavailable: " + service.log());
  ScopedFakeChannelFactory factory;
  rktest::ForkedPeer bob_process;
  ASSERT_TRUE(bob_process.Start([&service](int to_test, int from_test) {
    // Bob stays online, takes every stanza and answers none, until the test
    // closes its pipe (or 240 s pass: longer than alice's sign-in and the
    // 15 s of the send task may take on a loaded machine, or bob's going
    // would end the session early).
    SessionPeer bob(service, "bob", "rk_silent");
    if (bob.SignInSilent()) {
      (void)!write(to_test, "R", 1);
      RunUntil([&] {
        pollfd p = {from_test, POLLIN, 0};
        return poll(&p, 1, 0) != 0;
      }, 240000);
    }
    return 0;
  }));
  SessionPeer alice(service, "alice", "rk_main");
  ASSERT_TRUE(alice.SignIn());
  ASSERT_EQ('R', bob_process.ReadByte(kPeerWaitMs)) << "bob did not sign in";

  Session* session = alice.manager()->CreateSession(alice.jid(), NS_TUNNEL);
  const uint32 start = talk_base::Time();
  ASSERT_TRUE(session->Initiate("bob@" + service.domain() + "/rk_silent", TunnelOffer("v")));
  ASSERT_TRUE(RunUntil([&alice] { return alice.live == 0; }, 60000))
      << "the session outlived its send task";
  const int32 elapsed = talk_base::TimeDiff(talk_base::Time(), start);
  // Nothing ends it early: neither the server nor the silent peer answered.
  EXPECT_GE(elapsed, 15000);
  ASSERT_FALSE(alice.errors.empty());
  EXPECT_EQ(BaseSession::ERROR_RESPONSE, alice.errors.front());
  ASSERT_GE(alice.states.size(), 3u);
  EXPECT_EQ(BaseSession::STATE_SENTINITIATE, alice.states.front());
  EXPECT_EQ(BaseSession::STATE_SENTTERMINATE, alice.states[alice.states.size() - 2]);
  EXPECT_EQ(BaseSession::STATE_DEINIT, alice.states.back());
}

}  // namespace
}  // namespace cricket
