#pragma once

#include <atomic>

#include "talk/base/basictypes.h"

namespace talk_base {

// Durations and waits are signed milliseconds; kForever means no limit
// wherever a wait, a time-out or a loop length is taken.
const int kForever = -1;

// Milliseconds of a monotonic clock, truncated to 32 bits: the value wraps
// every 2^32 ms (about 49.7 days) at an arbitrary moment, so compare time
// points only with the functions below, never with < or >.
// Any thread.
uint32 Time();

// The same clock whole: milliseconds as 64 bits, which do not wrap in any
// uptime, so its values compare with < and subtract plainly. For state that
// may lie still longer than the 2^31 ms (about 24.8 days) that Time()'s
// comparisons span: read with Time(), a record that old reads as new, or
// as lying ahead. Time() is its low 32 bits. Any thread.
uint64 TimeMs64();

// The Time() of the first call, fixed from then on (the process start).
uint32 StartTime();

// Time() plus elapsed (elapsed must not be negative; asserted).
uint32 TimeAfter(int32 elapsed);

// later - earlier, wrapped to 32 bits and read as signed.
int32 TimeDiff(uint32 later, uint32 earlier);
// TimeDiff(later, Time()) and TimeDiff(Time(), earlier).
int32 TimeUntil(uint32 later);
int32 TimeSince(uint32 earlier);

// Wrap-aware ordering: later is after earlier (TimeDiff > 0, resp. >= 0).
bool TimeIsLater(uint32 earlier, uint32 later);
bool TimeIsLaterOrEqual(uint32 earlier, uint32 later);

// earlier <= middle <= later, where the range may wrap past 0xFFFFFFFF.
bool TimeIsBetween(uint32 earlier, uint32 middle, uint32 later);

// Test clock hook.
//
// Everything in the library reads the time through Time(), so a test can
// replace the clock and run 15 s, 50 s or 90 s timers in milliseconds:
//
//   talk_base::ScopedFakeClock clock;      // Time() now reads the fake clock
//   clock.AdvanceTime(50000);              // 50 s pass at once
//
// Advancing the clock wakes nobody: a thread that waits for a delayed message
// only rechecks the time when it is woken, so after AdvanceTime post a message
// or wake the thread's socket server. The hook is process-wide; install it
// before the threads under test start and remove it after they stopped.
class ClockInterface {
 public:
  virtual ~ClockInterface() {}
  // The current time in the same 32-bit millisecond form as Time().
  // Called from any thread.
  virtual uint32 TimeMs() const = 0;
  // The same time whole, as TimeMs64() reads it; TimeMs() is its low 32
  // bits. Called from any thread.
  virtual uint64 TimeMs64() const = 0;
};

// Makes Time() read clock (null: back to the system clock). Returns the clock
// installed before. The caller keeps ownership and keeps it alive while set.
ClockInterface* SetClockForTesting(ClockInterface* clock);

// A clock that only moves when told to. It counts whole 64-bit
// milliseconds, so a test can run it past Time()'s wrap. Thread-safe.
class FakeClock : public ClockInterface {
 public:
  explicit FakeClock(uint32 start_ms = 1000) : now_(start_ms) {}
  uint32 TimeMs() const override { return static_cast<uint32>(now_.load()); }
  uint64 TimeMs64() const override { return now_.load(); }
  // Sets the whole clock to ms (it may go back).
  void SetTime(uint32 ms) { now_.store(ms); }
  void AdvanceTime(uint64 ms) { now_.fetch_add(ms); }

 private:
  std::atomic<uint64> now_;
};

// A FakeClock installed for the lifetime of the object; restores the clock
// that was installed before.
class ScopedFakeClock : public FakeClock {
 public:
  explicit ScopedFakeClock(uint32 start_ms = 1000)
      : FakeClock(start_ms), prev_(SetClockForTesting(this)) {}
  ~ScopedFakeClock() override { SetClockForTesting(prev_); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

 private:
  ClockInterface* prev_;
};

}  // namespace talk_base
