#pragma once

#include "talk/base/basictypes.h"

namespace talk_base {

// Counts units (bytes) and turns the count into units per second over whole
// seconds. The rate is recomputed when asked for, at most once a second; the
// units of a leftover fraction of a second carry into the next interval.
// One owner thread.
class RateTracker {
 public:
  RateTracker();
  virtual ~RateTracker() {}

  size_t total_units() const { return total_units_; }
  // The rate; the first call only starts the measurement and returns 0.
  size_t units_second();
  void Update(size_t units);

 protected:
  // The clock; tests may replace it.
  virtual uint32 Time() const;

 private:
  size_t total_units_;
  size_t units_second_;
  uint32 last_units_second_time_;  // 0xFFFFFFFF: no reference yet
  size_t last_units_second_calc_;
};

}  // namespace talk_base
