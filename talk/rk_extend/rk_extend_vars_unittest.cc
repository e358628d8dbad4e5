// ctest-labels: p2p
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/rk_extend/rk_extend_vars.h"

namespace {

TEST(RkExtendVars, TcpPriorityPerSessionAndForAll) {
  rk_extend_vars vars;
  // Only Find runs here, so no entry is created.
  EXPECT_FALSE(vars.IsSessionTcpPrioritized("1"));
  vars.SetSessionTcpPrioritized("1", true);
  EXPECT_TRUE(vars.IsSessionTcpPrioritized("1"));
  EXPECT_FALSE(vars.IsSessionTcpPrioritized("2"));
  vars.SetSessionTcpPrioritized("1", false);  // the same entry
  EXPECT_FALSE(vars.IsSessionTcpPrioritized("1"));
  vars.SetSessionTcpPrioritized("1", true);

  // The global switch now answers for "2", which has no entry.
  vars.SetSessionTcpPrioritized(true);
  EXPECT_TRUE(vars.IsSessionTcpPrioritized("2"));
  vars.SetSessionTcpPrioritized(false);
  EXPECT_FALSE(vars.IsSessionTcpPrioritized("2"));

  // The global switch is off again, so removing the entry makes "1" read false.
  vars.DeleteSessionExtCfg("1");
  EXPECT_FALSE(vars.IsSessionTcpPrioritized("1"));
  vars.DeleteSessionExtCfg("1");  // none left: nothing
}

TEST(RkExtendVars, RelayCounters) {
  rk_extend_vars vars;
  EXPECT_TRUE(vars.UseTcpRelay("s"));  // no entry
  EXPECT_EQ(1, vars.RelayTicks("s"));
  EXPECT_TRUE(vars.UseTcpRelay("s"));
  EXPECT_EQ(2, vars.RelayTicks("s"));
  // The count is now 2, which is more than 1, so the session stops using the TCP relay.
  EXPECT_FALSE(vars.UseTcpRelay("s"));
  EXPECT_EQ(3, vars.RelayTicks("s"));

  // Each server gets its own counter within a session, and each session has its own set of server
  // counters.
  EXPECT_EQ(1, vars.RelayTicks("s", "relay-a"));
  EXPECT_EQ(2, vars.RelayTicks("s", "relay-a"));
  EXPECT_EQ(1, vars.RelayTicks("s", "relay-b"));
  EXPECT_EQ(1, vars.RelayTicks("t", "relay-a"));
  EXPECT_EQ(4, vars.RelayTicks("s"));  // server counters apart from the session's
}

TEST(RkExtendVars, PortInfoAccumulatesAndShufflesWithoutTouchingRand) {
  rk_extend_vars vars;
  std::vector<std::string> out;
  vars.GetPortInfo(out);
  EXPECT_TRUE(out.empty());

  for (int reply = 0; reply < 2; ++reply) {
    vars.AddPortInfo("A");
    vars.AddPortInfo("B");
  }
  EXPECT_EQ(4u, vars.port_info().size());

  // The C library's sequence is not reset by a hand-out.
  srand(1234);
  // Both values are recorded after seeding 1234, so the test can later check that a hand-out took
  // none of them.
  const int expected_first = rand();
  const int expected_second = rand();
  srand(1234);
  EXPECT_EQ(expected_first, rand());
  out.assign(1, "kept");
  vars.GetPortInfo(out);
  // If GetPortInfo had drawn from rand, this call would return a later value than expected_second.
  EXPECT_EQ(expected_second, rand());

  ASSERT_EQ(5u, out.size());
  EXPECT_EQ("kept", out[0]);
  EXPECT_EQ(std::multiset<std::string>({"A", "A", "B", "B"}),
            std::multiset<std::string>(out.begin() + 1, out.end()));
  // The new order is kept for later readers.
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), vars.port_info());

  // Both orders of two records come up within a bounded number of tries.
  rk_extend_vars two;
  two.AddPortInfo("A");
  two.AddPortInfo("B");
  std::set<std::string> firsts;
  // The loop stops once both records have been first; with a fair shuffle each try has an even
  // chance of either order.
  for (int i = 0; i < 200 && firsts.size() < 2; ++i) {
    std::vector<std::string> o;
    two.GetPortInfo(o);
    firsts.insert(o[0]);
  }
  EXPECT_EQ(2u, firsts.size());
}

}  // namespace
