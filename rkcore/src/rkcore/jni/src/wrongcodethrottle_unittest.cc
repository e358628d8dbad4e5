#include "rkcore/src/rkcore/jni/src/wrongcodethrottle.h"

#include <malloc.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/base/timeutils.h"

namespace {

const char kMallory[] = "mallory@x.test/rk_1";

// The bare JID of the a-th account of a crowd.
std::string Crowd(int a) { return "p" + std::to_string(a) + "@x.test"; }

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

// A crowd of 2,000 accounts, each past its free codes: an account that
// never sent a code has its first one compared and is let in by the right
// code at once, while every account of the crowd still waits and has its
// right code refused, from any resource.
TEST(WrongCodeThrottle, ACrowdLocksNoNewcomerOut) {
  talk_base::ScopedFakeClock clock(1000);  // stands still: no wait runs out
  WrongCodeThrottle throttle;
  const std::string own = MD5_32("123456");
  const int accounts = 2000;
  for (int a = 0; a < accounts; ++a) {
    for (int k = 0; k <= WrongCodeThrottle::kFreeFailures; ++k)
      EXPECT_FALSE(throttle.Check(Crowd(a) + "/rk_1", own,
                                  MD5_32(std::to_string(a * 10 + k))));
  }
  EXPECT_TRUE(throttle.Check("newcomer@x.test/rk_n", own, own));
  int waiting = 0, refused = 0;
  for (int a = 0; a < accounts; ++a) {
    waiting += throttle.WaitMs(Crowd(a)) == WrongCodeThrottle::kFirstDelayMs;
    refused += !throttle.Check(Crowd(a) + "/rk_2", own, own);
  }
  EXPECT_EQ(accounts, waiting);
  EXPECT_EQ(accounts, refused);
}

// Fills the table with accounts that each sent one wrong code: free, so
// none of them waits, and the table is full all the same.
void FillTable(WrongCodeThrottle* throttle) {
  for (size_t a = 0; a < WrongCodeThrottle::kMaxPeers; ++a)
    throttle->OnWrongCode(Crowd(static_cast<int>(a)));
  ASSERT_EQ(WrongCodeThrottle::kMaxPeers, throttle->size());
}

// A full table: accounts beyond it have their first code compared, share
// one wait after it, and are let in by the right code once it has passed;
// none of the accounts held is pushed out (it would get its free codes
// back). A held account that is right makes room for the next; an hour
// without wrong codes empties the table and lifts the shared wait.
TEST(WrongCodeThrottle, FullTableHoldsItsAccountsAndLocksNobodyOut) {
  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  const std::string own = MD5_32("123456");
  const int held = static_cast<int>(WrongCodeThrottle::kMaxPeers);
  for (int a = 0; a < held; ++a) {
    for (int k = 0; k <= WrongCodeThrottle::kFreeFailures; ++k)
      throttle.OnWrongCode(Crowd(a));
  }
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());

  const size_t compared_before = throttle.compared();
  int extra_waiting = 0;
  for (int k = 0; k < 10; ++k) {
    for (int q = 0; q < 5; ++q) {
      const std::string extra = "q" + std::to_string(q) + "@x.test/r";
      EXPECT_FALSE(throttle.Check(extra, own, MD5_32(std::to_string(k))));
      extra_waiting += throttle.WaitMs(extra) > 0;
    }
  }
  EXPECT_EQ(50, extra_waiting);
  EXPECT_EQ(compared_before + 5, throttle.compared());
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());
  EXPECT_FALSE(throttle.Check("q0@x.test/r", own, own));
  EXPECT_TRUE(throttle.Check("newcomer@x.test/r", own, own));
  int waiting = 0;
  for (int a = 0; a < held; ++a)
    waiting += throttle.WaitMs(Crowd(a)) > 0;
  EXPECT_EQ(held, waiting);

  clock.AdvanceTime(WrongCodeThrottle::kMaxDelayMs);
  EXPECT_TRUE(throttle.Check("q0@x.test/r", own, own));
  EXPECT_TRUE(throttle.Check(Crowd(7), own, own));
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers - 1, throttle.size());
  for (int k = 0; k <= WrongCodeThrottle::kFreeFailures; ++k)
    throttle.OnWrongCode("fresh@x.test/r");
  EXPECT_EQ(WrongCodeThrottle::kFirstDelayMs,
            throttle.WaitMs("fresh@x.test/r"));
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());
  throttle.OnWrongCode("q1@x.test/r");
  EXPECT_LT(0, throttle.WaitMs("q1@x.test/r"));

  clock.AdvanceTime(WrongCodeThrottle::kForgetMs);
  EXPECT_EQ(0, throttle.WaitMs("q1@x.test/r"));
  EXPECT_EQ(0u, throttle.size());
}

// The table kept full by a crowd that sends one wrong code an hour, so that
// none of it ever waits: one more account sending a code a second for three
// hours has its first code compared, waits after it, and has no more codes
// compared than a lone account at the same rate.
TEST(WrongCodeThrottle, AnAccountBeyondAFullTableWaitsLikeAHeldOne) {
  const std::string own = MD5_32("123456");
  const char kExtra[] = "extra@x.test/r";
  const int seconds = 3 * 3600;
  const int crowd_every_s = 50 * 60;  // within the hour: the table stays full
  size_t lone = 0;
  {
    talk_base::ScopedFakeClock clock(1000);
    WrongCodeThrottle throttle;
    for (int s = 0; s < seconds; ++s) {
      throttle.Check(kExtra, own, MD5_32(std::to_string(s)));
      clock.AdvanceTime(1000);
    }
    lone = throttle.compared();
  }

  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  size_t extra = 0;
  for (int s = 0; s < seconds; ++s) {
    if (s % crowd_every_s == 0) {
      FillTable(&throttle);
      if (HasFatalFailure())
        return;
    }
    const size_t before = throttle.compared();
    throttle.Check(kExtra, own, MD5_32(std::to_string(s)));
    extra += throttle.compared() - before;
    if (s == 0) {
      EXPECT_EQ(1u, extra);
      EXPECT_EQ(WrongCodeThrottle::kFirstDelayMs, throttle.WaitMs(kExtra));
    }
    clock.AdvanceTime(1000);
  }
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());
  EXPECT_LE(extra, lone);
}

// Accounts beyond the table that never sent a code have their first code
// compared while a crowd beyond the table waits at the longest delay: the
// right one lets its account in, a wrong one makes it share the wait.
TEST(WrongCodeThrottle, FirstCodeBeyondTheTableIsCompared) {
  talk_base::ScopedFakeClock clock(1000);  // stands still: no wait runs out
  WrongCodeThrottle throttle;
  const std::string own = MD5_32("123456");
  FillTable(&throttle);
  const int crowd = 1000;
  for (int a = 0; a < crowd; ++a)
    throttle.OnWrongCode("beyond" + std::to_string(a) + "@x.test/r");
  ASSERT_EQ(WrongCodeThrottle::kMaxDelayMs, throttle.WaitMs("beyond0@x.test"));

  for (int n = 0; n < 100; ++n) {
    const std::string right = "right" + std::to_string(n) + "@x.test/r";
    const std::string wrong = "wrong" + std::to_string(n) + "@x.test/r";
    const size_t compared = throttle.compared();
    EXPECT_TRUE(throttle.Check(right, own, own)) << n;
    EXPECT_FALSE(throttle.Check(wrong, own, MD5_32(std::to_string(n))));
    EXPECT_EQ(compared + 2, throttle.compared()) << n;
    EXPECT_EQ(WrongCodeThrottle::kMaxDelayMs, throttle.WaitMs(wrong)) << n;
    EXPECT_FALSE(throttle.Check(wrong, own, own)) << n;
  }
}

// Accounts beyond the table are each remembered for at least the hour the
// table keeps its accounts after their last wrong code and forgotten
// within two, one that failed as the memory began and one that failed half
// an hour later, while another one beyond the table keeps failing and so
// keeps the shared wait up.
TEST(WrongCodeThrottle, AccountBeyondTheTableIsForgottenAfterTwoGenerations) {
  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  const std::string own = MD5_32("123456");
  const char kLoud[] = "loud@x.test/r";
  const struct Quiet {
    const char* peer;
    int failed_at;
  } quiet[] = {{"first@x.test/r", 0}, {"later@x.test/r", 30 * 60 * 1000}};
  FillTable(&throttle);
  const int step_ms = WrongCodeThrottle::kMaxDelayMs;  // every wait has run
  for (int elapsed = 0; elapsed <= 3 * WrongCodeThrottle::kForgetMs;
       elapsed += step_ms) {
    SCOPED_TRACE(elapsed);
    const size_t compared = throttle.compared();
    EXPECT_FALSE(throttle.Check(kLoud, own, MD5_32(std::to_string(elapsed))));
    EXPECT_EQ(compared + 1, throttle.compared());
    EXPECT_LT(0, throttle.WaitMs(kLoud));
    for (const Quiet& q : quiet) {
      if (elapsed == q.failed_at) {
        EXPECT_FALSE(throttle.Check(q.peer, own, MD5_32(q.peer)));
      }
    }
    for (const Quiet& q : quiet) {
      SCOPED_TRACE(q.peer);
      const int since = elapsed - q.failed_at;
      const bool remembered = throttle.WaitMs(q.peer) > 0;
      if (since >= 0 && since < WrongCodeThrottle::kForgetMs) {
        EXPECT_TRUE(remembered);
      } else if (since >= 2 * WrongCodeThrottle::kForgetMs) {
        EXPECT_FALSE(remembered);
      }
    }
    clock.AdvanceTime(step_ms);
  }
  for (const Quiet& q : quiet)
    EXPECT_TRUE(throttle.Check(q.peer, own, own)) << q.peer;
}

// The memory for the accounts beyond the table is taken once, when the
// table is first full, and does not grow with their number.
TEST(WrongCodeThrottle, MemoryBeyondTheTableStaysFixed) {
  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  FillTable(&throttle);
  EXPECT_EQ(0u, throttle.beyond_bytes());
  throttle.OnWrongCode("beyond@x.test/r");
  EXPECT_EQ(WrongCodeThrottle::kBeyondBytes, throttle.beyond_bytes());
  EXPECT_GE(size_t{8} << 20, throttle.beyond_bytes());

  for (int a = 0; a < 1000; ++a)
    throttle.OnWrongCode("b" + std::to_string(a) + "@x.test/r");
  // The heap as a whole, so that growth elsewhere shows too (the sanitizers'
  // allocators report nothing here, which passes).
  const size_t heap_before = mallinfo2().uordblks;
  for (int a = 1000; a < 51000; ++a) {
    throttle.OnWrongCode("b" + std::to_string(a) + "@x.test/r");
    clock.AdvanceTime(1);
  }
  const size_t heap_after = mallinfo2().uordblks;
  EXPECT_GT(heap_before + 64 * 1024, heap_after);
  EXPECT_EQ(WrongCodeThrottle::kBeyondBytes, throttle.beyond_bytes());
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());
  EXPECT_EQ(51001u, throttle.unheld());
}

// More accounts than the table holds, taking turns once a second: had an
// account been pushed out for a newcomer, each would have had its free codes
// back at every turn and every code would have been compared. As it is,
// each account held is slowed on its own to a few compared codes, and the
// accounts beyond the table share one wait after their first codes.
TEST(WrongCodeThrottle, ACrowdBeyondTheTableGainsNoFreeCodesForTheHeld) {
  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  const std::string own = MD5_32("123456");
  const int extra = 76;
  const int accounts = static_cast<int>(WrongCodeThrottle::kMaxPeers) + extra;
  const int rounds = 30;
  size_t held_compared = 0, extra_compared = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int a = 0; a < accounts; ++a) {
      // The first kMaxPeers accounts fill the table in the first round.
      size_t* count = a < static_cast<int>(WrongCodeThrottle::kMaxPeers)
                          ? &held_compared
                          : &extra_compared;
      const size_t before = throttle.compared();
      throttle.Check(Crowd(a) + "/r", own,
                     MD5_32(std::to_string(round * accounts + a)));
      *count += throttle.compared() - before;
    }
    clock.AdvanceTime(1000);
  }
  EXPECT_EQ(WrongCodeThrottle::kMaxPeers, throttle.size());
  EXPECT_EQ(static_cast<size_t>(accounts * rounds),
            throttle.compared() + throttle.refused());
  EXPECT_LE(held_compared, WrongCodeThrottle::kMaxPeers * 10);
  EXPECT_LE(extra_compared, static_cast<size_t>(extra * 2));
}

// Wrong codes long ago never read as a wait: past 2^31 ms, where a 32-bit
// difference of times turns negative, and past 2^32 ms, where the 32-bit
// clock comes round again, the right code is let in at once, no wait reads
// longer than the longest delay, and the look-up drops the old record.
TEST(WrongCodeThrottle, OldWrongCodesNeverReadAsAWait) {
  const std::string own = MD5_32("123456");
  const uint64 k2p31 = uint64{1} << 31;
  const uint64 k2p32 = uint64{1} << 32;
  const struct Case {
    const char* what;
    int wrong;
    uint64 later;
  } cases[] = {
      {"one mistyped code, 2^31 ms and a second later", 1, k2p31 + 1000},
      {"one mistyped code, half a second short of 2^32 ms", 1, k2p32 - 500},
      {"a 32 s wait, a second short of 2^32 ms", 9, k2p32 - 1000},
      {"the longest wait, 2^32 ms later", 30, k2p32},
      {"the longest wait, 2^32 ms and a minute later", 30, k2p32 + 60000},
      {"one mistyped code, an hour later", 1,
       static_cast<uint64>(WrongCodeThrottle::kForgetMs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    talk_base::ScopedFakeClock clock(1000);
    WrongCodeThrottle throttle;
    for (int i = 0; i < c.wrong; ++i)
      throttle.OnWrongCode(kMallory);
    EXPECT_EQ(1u, throttle.size());
    clock.AdvanceTime(c.later / 2);
    clock.AdvanceTime(c.later - c.later / 2);
    const int wait = throttle.WaitMs(kMallory);
    EXPECT_LE(wait, WrongCodeThrottle::kMaxDelayMs);
    EXPECT_EQ(0, wait);
    EXPECT_EQ(0u, throttle.size());
    EXPECT_TRUE(throttle.Check(kMallory, own, own));
  }

  // Past the wrap, waits run as before.
  talk_base::ScopedFakeClock clock(1000);
  WrongCodeThrottle throttle;
  clock.AdvanceTime(k2p32 / 2);
  clock.AdvanceTime(k2p32 / 2 + 5);
  for (int i = 0; i <= WrongCodeThrottle::kFreeFailures; ++i)
    throttle.OnWrongCode(kMallory);
  EXPECT_EQ(WrongCodeThrottle::kFirstDelayMs, throttle.WaitMs(kMallory));
  EXPECT_FALSE(throttle.Check(kMallory, own, own));
  clock.AdvanceTime(WrongCodeThrottle::kFirstDelayMs);
  EXPECT_TRUE(throttle.Check(kMallory, own, own));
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
