#include "rkcore/src/rkcore/jni/src/wrongcodethrottle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/utils.h"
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

// However many accounts fail, the throttle holds a bounded number. Past the
// cap no account is pushed out (that would give it its free codes again):
// the accounts that find no room share one record, which slows them all
// together; accounts quiet for the forgetting time are dropped, the shared
// record with them.
TEST(WrongCodeThrottle, HoldsBoundedPeers) {
  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  const size_t n = WrongCodeThrottle::kMaxPeers;
  for (size_t i = 0; i < n; ++i) {
    std::string peer = "p" + std::to_string(i) + "@x.test/r";
    for (int k = 0; k < WrongCodeThrottle::kFreeFailures + 5; ++k)
      throttle.OnWrongCode(peer);
    clock.AdvanceTime(1);
  }
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());
  EXPECT_GT(throttle.WaitMs("p0@x.test/r"), 0);  // still held

  // Accounts beyond the cap: free codes together, then a wait for each of
  // them, one that never failed included.
  EXPECT_EQ(0, throttle.WaitMs("q0@x.test/r"));
  for (int k = 0; k < WrongCodeThrottle::kFreeFailures; ++k) {
    throttle.OnWrongCode("q" + std::to_string(k) + "@x.test/r");
    EXPECT_EQ(0, throttle.WaitMs("q9@x.test/r")) << k;
  }
  throttle.OnWrongCode("q3@x.test/r");
  EXPECT_EQ(WrongCodeThrottle::kFirstDelayMs, throttle.WaitMs("q9@x.test/r"));
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());
  EXPECT_TRUE(throttle.Refuses("q10@x.test/r"));
  // A held account that was right goes, and its place is free again.
  clock.AdvanceTime(WrongCodeThrottle::kMaxDelayMs);
  throttle.OnRightCode("p5@x.test/r");
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers - 1, throttle.size());

  clock.AdvanceTime(WrongCodeThrottle::kForgetMs);
  throttle.OnWrongCode(kMallory);
  EXPECT_EQ(1u, throttle.size());
  EXPECT_EQ(0, throttle.WaitMs("q9@x.test/r"));
}

// More accounts than the table holds, guessing in turn at a thousand codes
// a second: had a new account pushed the oldest out, each would have had its
// free codes back at every turn and every code would have been compared.
// As it is, each account in the table is slowed on its own and the rest
// together, so the codes compared stay a few per account.
TEST(WrongCodeThrottle, ManyAccountsGainNoFreeCodesBeyondTheTable) {
  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  const std::string own = MD5_32("123456");
  const int accounts = static_cast<int>(WrongCodeThrottle::kMaxPeers) + 76;
  const int rounds = 30;
  for (int round = 0; round < rounds; ++round) {
    for (int a = 0; a < accounts; ++a) {
      throttle.Check("a" + std::to_string(a) + "@x.test/r", own,
                     MD5_32(std::to_string(round * accounts + a)));
      clock.AdvanceTime(1);
    }
  }
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());
  EXPECT_EQ(static_cast<size_t>(accounts * rounds),
            throttle.compared() + throttle.refused());
  EXPECT_LT(throttle.compared(), static_cast<size_t>(accounts) * 10);
}

// One check for every door: a code is let in only when it is the own code
// and its account has no wait left. Each case starts fresh, sends `wrong`
// wrong codes from mallory's resources, lets `later` ms pass and then sends
// `code` from `peer`.
TEST(WrongCodeThrottle, CheckLetsInOnlyTheRightCodeWithoutAWait) {
  const std::string own = MD5_32("123456");
  const std::string upper = "E10ADC3949BA59ABBE56E057F20F883E";
  const struct Case {
    const char* what;
    int wrong;
    int later;
    const char* peer;
    std::string own;
    std::string code;
    bool in;
  } cases[] = {
      {"typed once by a viewer", 0, 0, kMallory, own, own, true},
      {"letter case ignored", 0, 0, kMallory, own, upper, true},
      {"after the free mistakes", 3, 0, kMallory, own, own, true},
      {"right code while throttled", 4, 0, kMallory, own, own, false},
      {"a moment before the wait ends", 4, 990, kMallory, own, own, false},
      {"once the wait has passed", 4, 1000, kMallory, own, own, true},
      {"another resource of the account", 4, 0, "mallory@x.test/lup_2", own,
       own, false},
      {"another account", 300, 0, "alice@x.test/rk_1", own, own, true},
      {"a long flood, much later", 300, 700000, kMallory, own, own, true},
      {"wrong code", 0, 0, kMallory, own, MD5_32("654321"), false},
      {"no own code", 0, 0, kMallory, "", "", false},
      {"a cleared code", 0, 0, kMallory, MD5_32(""), MD5_32(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    talk_base::ScopedFakeClock clock(1000);
    WrongCodeThrottle throttle;
    for (int i = 0; i < c.wrong; ++i) {
      throttle.Check("mallory@x.test/rk_" + std::to_string(i % 3), own,
                     MD5_32("guess" + std::to_string(i)));
      clock.AdvanceTime(1);  // a thousand a second
    }
    clock.AdvanceTime(c.later);
    EXPECT_EQ(c.in, throttle.Check(c.peer, c.own, c.code));
  }
}

// However fast a peer sends codes, ten minutes on the test clock see a
// handful compared: a few a minute at most once it has failed, far below
// twenty a second; the rest are refused uncompared.
TEST(WrongCodeThrottle, GuessesStayFewAtAnyRate) {
  const std::string own = MD5_32("123456");
  for (int per_second : {1000, 100, 20, 1}) {
    SCOPED_TRACE(per_second);
    talk_base::ScopedFakeClock clock(1000);
    WrongCodeThrottle throttle;
    const int seconds = 600;
    const int total = per_second * seconds;
    for (int i = 0; i < total; ++i) {
      EXPECT_FALSE(throttle.Check(kMallory, own, MD5_32(std::to_string(i))));
      clock.AdvanceTime(1000 / per_second);
    }
    EXPECT_EQ(static_cast<size_t>(total),
              throttle.compared() + throttle.refused());
    EXPECT_LE(throttle.compared(), 16u);
  }
}

}  // namespace
