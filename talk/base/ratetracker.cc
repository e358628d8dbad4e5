/*
 * Accumulates unit counts and, only when asked, turns the units since a reference time into a rate
 * over the whole seconds elapsed.
 */
#include "talk/base/ratetracker.h"

#include "talk/base/timeutils.h"

namespace talk_base {

RateTracker::RateTracker()
    : total_units_(0),
      units_second_(0),
      last_units_second_time_(static_cast<uint32>(-1)),
      last_units_second_calc_(0) {}

void RateTracker::Update(size_t units) {
  total_units_ += units;
}

size_t RateTracker::units_second() {
  uint32 current_time = Time();
  if (last_units_second_time_ != static_cast<uint32>(-1)) {
    int32 delta = TimeDiff(current_time, last_units_second_time_);
    if (delta >= 1000) {
      // Example: 2500 ms and 2500 units give a 500 ms fraction holding 500 units, so the rate is
      // (2500 - 500) / 2 = 1000.
      int32 fraction_time = delta % 1000;
      int32 seconds = delta / 1000;
      // 64-bit: the units of one interval times up to 999 ms overflow 32 bits
      // from about 2 MB/s on.
      uint64 interval_units = total_units_ - last_units_second_calc_;
      uint64 fraction_units = interval_units * fraction_time / delta;
      units_second_ =
          static_cast<size_t>((interval_units - fraction_units) / seconds);
      // The reference moves back by the fraction, so those milliseconds and their units count in
      // the next interval.
      last_units_second_time_ = current_time - fraction_time;
      last_units_second_calc_ =
          total_units_ - static_cast<size_t>(fraction_units);
    }
  }
  // Only the first call gets here; it sets the reference and leaves the rate at 0.
  if (last_units_second_time_ == static_cast<uint32>(-1)) {
    last_units_second_time_ = current_time;
    last_units_second_calc_ = total_units_;
  }
  return units_second_;
}

uint32 RateTracker::Time() const {
  return talk_base::Time();
}

}  // namespace talk_base
