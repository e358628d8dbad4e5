// ctest-labels: remote
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/wrongcodethrottle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/timeutils.h"

namespace {

const char kMallory[] = "mallory@x.test/rk_1";

// The wait after each wrong code in a row when the peer always waits it
// out: none for the free ones, then one second doubling up to the ceiling.
TEST(WrongCodeThrottle, WaitGrowsAfterTheFreeFailures) {
  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  std::vector<int> waits;
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(0, throttle.WaitMs(kMallory)) << i;
    throttle.OnWrongCode(kMallory);
    waits.push_back(throttle.WaitMs(kMallory));
    clock.AdvanceTime(waits.back());
  }
  EXPECT_EQ(std::vector<int>({0, 0, 0, 1000, 2000, 4000, 8000, 16000, 32000,
                              64000, 128000, 256000, 512000, 600000, 600000,
                              600000}),
            waits);
}

// The wait runs down on the clock; another resource of the same account
// shares it, another account has none; a right code forgets the peer, whose
// next wrong codes are free again.
TEST(WrongCodeThrottle, PeerIsTheAccount) {
  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  for (int i = 0; i < 4; ++i)
    throttle.OnWrongCode("mallory@x.test/rk_" + std::to_string(i));
  EXPECT_EQ(1000, throttle.WaitMs("mallory@x.test/rk_other"));
  EXPECT_EQ(1000, throttle.WaitMs("mallory@x.test"));
  EXPECT_EQ(0, throttle.WaitMs("alice@x.test/rk_1"));
  clock.AdvanceTime(400);
  EXPECT_EQ(600, throttle.WaitMs(kMallory));
  clock.AdvanceTime(600);
  EXPECT_EQ(0, throttle.WaitMs(kMallory));

  throttle.OnRightCode("mallory@x.test/rk_9");
  EXPECT_EQ(0u, throttle.size());
  for (int i = 0; i < WrongCodeThrottle::kFreeFailures; ++i) {
    throttle.OnWrongCode(kMallory);
    EXPECT_EQ(0, throttle.WaitMs(kMallory)) << i;
  }
}

// However many accounts fail, the throttle holds a bounded number: a new one
// pushes out the one whose last wrong code is oldest; an account quiet for
// the forgetting time is dropped.
TEST(WrongCodeThrottle, HoldsBoundedPeers) {
  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  const size_t n = WrongCodeThrottle::kMaxPeers + 1;
  for (size_t i = 0; i < n; ++i) {
    std::string peer = "p" + std::to_string(i) + "@x.test/r";
    for (int k = 0; k < WrongCodeThrottle::kFreeFailures + 5; ++k)
      throttle.OnWrongCode(peer);
    clock.AdvanceTime(1);
  }
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());
  EXPECT_EQ(0, throttle.WaitMs("p0@x.test/r"));  // pushed out
  EXPECT_GT(throttle.WaitMs("p1@x.test/r"), 0);

  clock.AdvanceTime(WrongCodeThrottle::kForgetMs);
  throttle.OnWrongCode(kMallory);
  EXPECT_EQ(1u, throttle.size());
}

}  // namespace
