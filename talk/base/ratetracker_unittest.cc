#include "talk/base/ratetracker.h"

#include <gtest/gtest.h>

#include "talk/base/timeutils.h"

namespace talk_base {
namespace {

class RateTrackerTest : public testing::Test {
 protected:
  ScopedFakeClock clock_{0};
  RateTracker tracker_;
};

TEST_F(RateTrackerTest, WholeSecondsWithCarriedFraction) {
  EXPECT_EQ(0u, tracker_.units_second());  // starts the interval at 0 ms
  tracker_.Update(2500);
  EXPECT_EQ(2500u, tracker_.total_units());
  clock_.AdvanceTime(2500);
  // 500 ms fraction holds 500 units; (2500 - 500) / 2 seconds.
  EXPECT_EQ(1000u, tracker_.units_second());
  // 999 ms after the new reference (2000 ms): unchanged.
  tracker_.Update(7000);
  clock_.SetTime(2999);
  EXPECT_EQ(1000u, tracker_.units_second());
  // At 3000 ms: the carried 500 plus 7000 over one second.
  clock_.SetTime(3000);
  EXPECT_EQ(7500u, tracker_.units_second());
}

// High rates do not overflow in the fraction computation.
TEST_F(RateTrackerTest, HighRates) {
  tracker_.units_second();
  tracker_.Update(100000000);  // 100 MB in 1.999 s
  clock_.AdvanceTime(1999);
  size_t expected = 100000000 - static_cast<size_t>(100000000ull * 999 / 1999);
  EXPECT_EQ(expected, tracker_.units_second());
  EXPECT_GT(tracker_.units_second(), 50000000u);
}

// Works across the wrap of the clock.
TEST_F(RateTrackerTest, AcrossClockWrap) {
  clock_.SetTime(0xFFFFFF00u);
  tracker_.units_second();
  tracker_.Update(3000);
  clock_.AdvanceTime(3000);
  EXPECT_EQ(1000u, tracker_.units_second());
}

}  // namespace
}  // namespace talk_base
