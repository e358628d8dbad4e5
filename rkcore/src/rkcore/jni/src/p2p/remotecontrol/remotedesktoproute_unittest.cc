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
// signed in, the next frame comes within what the protocols promise
// (kRecoveryS, as for a dropped path) after the route's return, and the
// viewer shows at least half its earlier rate over the 5 s after it.
void RunRouteOutage(const std::string& host) {
  RK_START_OPEN_ROAD(rs, road);
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(StartStream(road, &stream));
  ASSERT_NO_FATAL_FAILURE(ExpectStreamOutlives(
      road, stream, [&] { return rs.rig().SetDefaultRoute(host, false); },
      [&] { return rs.rig().SetDefaultRoute(host, true); }, 15,
      15 + kRecoveryS));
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
