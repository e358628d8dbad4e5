#include "talk/base/timeutils.h"

#include <time.h>

#include "talk/base/common.h"

namespace talk_base {

namespace {

const uint32 HALF = 0x80000000;

std::atomic<ClockInterface*> g_clock{nullptr};

uint64 SystemTime() {
  // Monotonic: a wall-clock step (NTP, the user) must not fire or stall timers.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ClockInterface* SetClockForTesting(ClockInterface* clock) {
  return g_clock.exchange(clock);
}

uint32 Time() {
  ClockInterface* clock = g_clock.load();
  return clock ? clock->TimeMs() : static_cast<uint32>(SystemTime());
}

uint64 TimeMs64() {
  ClockInterface* clock = g_clock.load();
  return clock ? clock->TimeMs64() : SystemTime();
}

uint32 StartTime() {
  // Function-local static: initialised once, thread-safely, on first call.
  static const uint32 g_start = Time();
  return g_start;
}

// Taken by a start-up initialiser so that StartTime() is the process start.
[[maybe_unused]] static const uint32 g_start_at_load = StartTime();

uint32 TimeAfter(int32 elapsed) {
  ASSERT(elapsed >= 0);
  ASSERT(static_cast<uint32>(elapsed) < HALF);
  return Time() + elapsed;
}

bool TimeIsBetween(uint32 earlier, uint32 middle, uint32 later) {
  if (earlier <= later) {
    return ((earlier <= middle) && (middle <= later));
  } else {
    return !((middle > later) && (middle < earlier));
  }
}

bool TimeIsLaterOrEqual(uint32 earlier, uint32 later) {
  return static_cast<int32>(later - earlier) >= 0;
}

bool TimeIsLater(uint32 earlier, uint32 later) {
  return static_cast<int32>(later - earlier) > 0;
}

int32 TimeDiff(uint32 later, uint32 earlier) {
  return static_cast<int32>(later - earlier);
}

int32 TimeUntil(uint32 later) {
  return TimeDiff(later, Time());
}

int32 TimeSince(uint32 earlier) {
  return TimeDiff(Time(), earlier);
}

}  // namespace talk_base
