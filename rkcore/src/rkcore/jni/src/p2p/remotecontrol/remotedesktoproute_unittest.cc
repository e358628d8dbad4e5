// ctest-labels: remote realpeer
// ctest-timeout: 600
// A streaming remote-desktop session across the network rig outlives a
// computer's own network going for a while. Not labelled slow, so that the
// sanitizer configurations run it too.
#include <string>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotedesktoprig_testutil.h"

namespace {

using namespace rkroad;  // the road's fixture and its helpers

// One side's own network goes for 15 s while alice watches bob's animated
// desktop: its default route is removed, so every send it makes off its own
// link is refused at once with "network unreachable" (a laptop whose
// wireless drops), unlike the path dropped in the middle of
// RemoteDesktopRig.SessionComesBackAfterOutages. Sessions stood that for
// 5 s but froze for good after 15 s, with nothing ending them. A 15 s cut
// is well inside what the tunnel stands (RemoteDesktopRig.*GiveUp*), so
// nothing may end either: the session stands on both sides, both stay
// signed in, and the frames come back.
//
// How soon, from what the protocols promise: through the cut the lost
// side's pings are refused and nothing reaches it, so within about 5 s both
// channels count every connection unwritable and ping one of them every
// 48 ms. After the return the far side's next ping of a UDP pair reaches
// the host, which answers it and checks the pair itself: writable again
// within one round of pings (under a second) and a round trip. A TCP pair's
// kernel backs its retransmissions off through the cut, but the channel does
// not wait for it: it moves to the pair that answers, which counts as the
// outage's end, so the tunnel resends at once and one RFB update follows.
// So: 1 s (the pings and their answers) + 1 s (the resend and an update)
// + 1 s for a loaded machine.
const double kOwnNetworkRecoveryS = 3.0;

void RunRouteOutage(const std::string& host) {
  RK_START_OPEN_ROAD(rs, road);
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(StartStream(road, &stream));
  ASSERT_NO_FATAL_FAILURE(ExpectStreamOutlives(
      road, stream, [&] { return rs.rig().SetDefaultRoute(host, false); },
      [&] { return rs.rig().SetDefaultRoute(host, true); }, 15,
      kOwnNetworkRecoveryS));
  road.AliceEnds(stream.task, stream.bob_task, stream.b);
  EXPECT_EQ(0, road.alice().Quit());
  EXPECT_EQ(0, road.bob().Quit());
}

// c1 is alice's (the viewer's) host.
TEST(RemoteDesktopRig, SessionComesBackAfterTheViewerHostLosesItsRoute) {
  RunRouteOutage("c1");
}

// c2 is bob's (the controlled side's) host.
TEST(RemoteDesktopRig, SessionComesBackAfterTheControlledHostLosesItsRoute) {
  RunRouteOutage("c2");
}

}  // namespace
