#include "talk/base/timeutils.h"

#include <gtest/gtest.h>

namespace talk_base {
namespace {

// Comparisons stay right across the 32-bit wrap of Time().
TEST(TimeUtils, WrapAwareComparisons) {
  EXPECT_TRUE(TimeIsLater(0xFFFFFFF0u, 0x10u));
  EXPECT_FALSE(TimeIsLater(0x10u, 0xFFFFFFF0u));
  EXPECT_FALSE(TimeIsLater(5u, 5u));
  EXPECT_TRUE(TimeIsLaterOrEqual(5u, 5u));
  EXPECT_TRUE(TimeIsLaterOrEqual(0xFFFFFFF0u, 0x10u));
  EXPECT_EQ(0x20, TimeDiff(0x10u, 0xFFFFFFF0u));
  EXPECT_EQ(-0x20, TimeDiff(0xFFFFFFF0u, 0x10u));

  struct {
    uint32 earlier, middle, later;
    bool between;
  } cases[] = {
      {10, 10, 20, true},  {10, 20, 20, true},  {10, 15, 20, true},
      {10, 9, 20, false},  {10, 21, 20, false},
      // The range wraps past 0xFFFFFFFF.
      {0xFFFFFFF0u, 0xFFFFFFF8u, 0x10, true},
      {0xFFFFFFF0u, 0x5, 0x10, true},
      {0xFFFFFFF0u, 0x11, 0x10, false},
      {0xFFFFFFF0u, 0xFFFFFFEFu, 0x10, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.between, TimeIsBetween(c.earlier, c.middle, c.later))
        << c.earlier << " " << c.middle << " " << c.later;
  }
}

// A fake clock drives Time() and everything built on it.
TEST(TimeUtils, FakeClockDrivesTime) {
  ScopedFakeClock clock(0xFFFFFF00u);
  EXPECT_EQ(0xFFFFFF00u, Time());
  uint32 deadline = TimeAfter(50000);
  EXPECT_EQ(50000, TimeUntil(deadline));
  clock.AdvanceTime(49999);
  EXPECT_FALSE(TimeIsLaterOrEqual(deadline, Time()));
  EXPECT_EQ(1, TimeUntil(deadline));
  clock.AdvanceTime(1);
  EXPECT_TRUE(TimeIsLaterOrEqual(deadline, Time()));
  EXPECT_EQ(50000, TimeSince(0xFFFFFF00u));
}

// The whole clock runs on where Time() wraps, and Time() is its low bits.
TEST(TimeUtils, WholeClockRunsPastTheWrap) {
  ScopedFakeClock clock(0xFFFFFF00u);
  EXPECT_EQ(0xFFFFFF00u, TimeMs64());
  clock.AdvanceTime(0x100);
  EXPECT_EQ(0u, Time());
  EXPECT_EQ(uint64{1} << 32, TimeMs64());
  clock.AdvanceTime(uint64{3} << 32);
  EXPECT_EQ(0u, Time());
  EXPECT_EQ(uint64{4} << 32, TimeMs64());
  clock.SetTime(5);
  EXPECT_EQ(5u, TimeMs64());
}

// Removing the fake clock restores the previous one (nesting works).
TEST(TimeUtils, ScopedFakeClockRestores) {
  {
    ScopedFakeClock outer(100);
    {
      ScopedFakeClock inner(200);
      EXPECT_EQ(200u, Time());
    }
    EXPECT_EQ(100u, Time());
  }
  EXPECT_EQ(nullptr, SetClockForTesting(nullptr));
}

// The system clock is monotonic and StartTime is fixed.
TEST(TimeUtils, SystemClockMovesForward) {
  uint32 start = StartTime();
  uint32 t1 = Time();
  uint32 t2 = Time();
  EXPECT_TRUE(TimeIsLaterOrEqual(t1, t2));
  uint64 w1 = TimeMs64();
  uint64 w2 = TimeMs64();
  EXPECT_LE(w1, w2);
  EXPECT_TRUE(TimeIsLaterOrEqual(t2, static_cast<uint32>(w1)));
  EXPECT_TRUE(TimeIsLaterOrEqual(start, t1));
  EXPECT_EQ(start, StartTime());
}

}  // namespace
}  // namespace talk_base
