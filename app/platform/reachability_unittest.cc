// ctest-labels: realpeer threads
// Reachability from the kernel's interface table, in a network namespace of
// the test's own with a veth pair going down and up.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/platform/mainqueue_testutil.h"
#include "app/platform/reachability.h"

namespace rkapp {
namespace {

bool Shell(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Only loopback: not reachable. An addressed veth with its carrier:
// reachable, announced. Down: not reachable, announced. Up again: reachable.
TEST(NetlinkReachability, VethDownAndUp) {
  // Some containers refuse new namespaces even to root: nothing to test there.
  if (unshare(CLONE_NEWNET) != 0)
    GTEST_SKIP() << "network namespaces refused here (" << strerror(errno) << ")";
  ASSERT_TRUE(Shell("ip link set lo up"));
  NetlinkReachability r;
  EXPECT_EQ(NotReachable, r.currentReachabilityStatus());
  int changes = 0;
  r.setChangeHandler([&] { ++changes; });
  ASSERT_TRUE(r.startNotifier());

  ASSERT_TRUE(Shell("ip link add rkv0 type veth peer name rkv1"));
  ASSERT_TRUE(Shell("ip addr add 10.77.0.1/24 dev rkv0"));
  ASSERT_TRUE(Shell("ip link set rkv1 up && ip link set rkv0 up"));
  EXPECT_TRUE(RunMainQueueUntil([&] {
    return changes >= 1 && r.currentReachabilityStatus() != NotReachable;
  }));

  int before = changes;
  ASSERT_TRUE(Shell("ip link set rkv0 down"));
  EXPECT_TRUE(RunMainQueueUntil([&] {
    return changes > before && r.currentReachabilityStatus() == NotReachable;
  }));

  before = changes;
  ASSERT_TRUE(Shell("ip link set rkv0 up"));
  EXPECT_TRUE(RunMainQueueUntil([&] {
    return changes > before && r.currentReachabilityStatus() != NotReachable;
  }));
  MainQueue::Get().Reset();
}

// The link goes down and up many times while the main thread keeps reading
// the status as a check does, besides the checks the watch announces: no
// read on one thread may hide a change from the watch on the other, and the
// watch must come out of the flood still delivering. The flood ends with the
// link down, which the test's last own read hands out; what the handler saw
// is cleared just before the last change, the link up, so only the watch can
// report that final state: the test's own reads would pass for a watch that
// had dropped it. Each later change must reach the handler as well.
TEST(NetlinkReachability, LastCheckSeesTheFinalStateAfterFlapping) {
  if (unshare(CLONE_NEWNET) != 0)
    GTEST_SKIP() << "network namespaces refused here (" << strerror(errno) << ")";
  // The far end holds no address, not even IPv6's own, so that only rkv0
  // counts: the far end's carrier follows rkv0 a moment late, rkv0's own
  // flag goes at once.
  ASSERT_TRUE(Shell("ip link set lo up && ip link add rkv0 type veth peer name rkv1 && "
                    "{ [ ! -e /proc/sys/net/ipv6/conf/rkv1 ] || "
                    "echo 1 > /proc/sys/net/ipv6/conf/rkv1/disable_ipv6; } && "
                    "ip addr add 10.77.0.1/24 dev rkv0 && ip link set rkv1 up && "
                    "ip link set rkv0 up"));
  NetlinkReachability r;
  const int kNothingSeen = -1;
  int seen = kNothingSeen;  // main thread: what the change handler last read
  r.setChangeHandler([&] { seen = r.currentReachabilityStatus(); });
  ASSERT_TRUE(r.startNotifier());
  std::atomic<bool> flapping{true};
  std::thread flapper([&] {
    for (int i = 0; i < 20; ++i)
      Shell("ip link set rkv0 down && ip link set rkv0 up");
    Shell("ip link set rkv0 down");
    flapping = false;
    MainQueue::Get().Async([] {});  // wakes the main thread to see it
  });
  bool settled = RunMainQueueUntil([&] {
    r.currentReachabilityStatus();  // a check of its own
    return !flapping;
  }, 120000);
  flapper.join();
  ASSERT_TRUE(settled);
  // rkv0 is down, so nothing is reachable: this read is what the last change
  // is measured against.
  ASSERT_EQ(NotReachable, r.currentReachabilityStatus());
  RunMainQueueUntil([] { return true; });  // reports already on their way

  seen = kNothingSeen;
  ASSERT_TRUE(Shell("ip link set rkv0 up"));
  // The carrier may come a moment after the link: the watch reports when it
  // reads the final state.
  EXPECT_TRUE(RunMainQueueUntil(
      [&] { return seen != kNothingSeen && seen != NotReachable; }, 60000));

  seen = kNothingSeen;
  ASSERT_TRUE(Shell("ip link set rkv0 down"));
  EXPECT_TRUE(RunMainQueueUntil([&] { return seen == NotReachable; }, 60000));
  seen = kNothingSeen;
  ASSERT_TRUE(Shell("ip link set rkv0 up"));
  EXPECT_TRUE(RunMainQueueUntil(
      [&] { return seen != kNothingSeen && seen != NotReachable; }, 60000));
  MainQueue::Get().Reset();
}

}  // namespace
}  // namespace rkapp
