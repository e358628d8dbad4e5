// ctest-labels: realpeer
// Reachability from the kernel's interface table, in a network namespace of
// the test's own with a veth pair going down and up.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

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

}  // namespace
}  // namespace rkapp
