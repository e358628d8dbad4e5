// ctest-labels: realpeer
#include "testsupport/localservice.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/processwatch_testutil.h"
#include "testsupport/realpeer.h"

namespace rktest {
namespace {

// Leaving the inner block destroys the LocalService; that alone must end the server and leave its
// process group empty.
TEST(LocalService, ComesUpAndStopsWithEverythingItStarted) {
  RK_REQUIRE_LOCAL_SERVICE();
  pid_t group = 0, server = 0;
  {
    LocalService service;
    ASSERT_TRUE(service.running()) << service.log();
    EXPECT_EQ("rokva.test", service.domain());
    EXPECT_GT(service.port(), 0);
    group = service.group();
    server = service.pid();
    ASSERT_GT(server, 0);
    // The server must belong to the reported group, or the empty-group check at the end would
    // prove nothing.
    EXPECT_EQ(group, getpgid(server));
  }
  EXPECT_TRUE(WaitUntilGone({server}, 10000));
  EXPECT_TRUE(ProcessesInGroup(group).empty());
}

// Run only as the child of the next test: starts the service, reports the
// server's pid and the group, then waits for its end of input (the parent
// kills it first).
TEST(LocalServiceChild, DISABLED_HoldsTheService) {
  LocalService service;
  ASSERT_TRUE(service.running()) << service.log();
  printf("hold %d %d\n", service.pid(), service.group());
  fflush(stdout);
  char byte;
  // The parent never writes, so this loop holds the service until the parent kills the child.
  while (read(0, &byte, 1) > 0) {
  }
}

TEST(LocalService, KilledTestLeavesNoServiceRunning) {
  RK_REQUIRE_LOCAL_SERVICE();
  PeerProcess test;
  // Runs this same test binary as the child, with only the disabled holding test selected.
  ASSERT_TRUE(test.Start({SelfPath(), "--gtest_also_run_disabled_tests",
                          "--gtest_filter=LocalServiceChild.DISABLED_HoldsTheService"}));
  int at = test.WaitForLine(
      [](const std::string& l) { return l.compare(0, 5, "hold ") == 0; }, 60000);
  ASSERT_LE(0, at) << test.Output() << test.Errors();
  std::istringstream fields(test.Line(at).substr(5));
  pid_t server = 0, group = 0;
  fields >> server >> group;
  ASSERT_GT(server, 0);
  ASSERT_EQ(0, kill(server, 0)) << "the server is not running";

  // SIGKILL runs no destructor in the child, so only the keeper, seeing its control pipe end, can
  // stop the service's group.
  ASSERT_EQ(0, kill(test.pid(), SIGKILL));
  // A death by signal reports as 128 plus the signal, so 137 for SIGKILL.
  EXPECT_EQ(128 + SIGKILL, test.Wait(10000));
  EXPECT_TRUE(WaitUntilGone({server}, 10000));
  EXPECT_TRUE(WaitUntilGone(ProcessesInGroup(group), 10000));
  EXPECT_TRUE(ProcessesInGroup(group).empty());
}

}  // namespace
}  // namespace rktest
