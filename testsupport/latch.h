#pragma once
// How a test waits for what another thread does: a count the other threads
// take down and the test waits on with a bound, woken at once when it
// reaches zero (never a sleep and a hope). And, for conditions nothing
// announces (a message sitting in a queue, a thread blocked in a system
// call), a bounded poll with the deadline on the steady clock.
//
// The default bounds only catch a hung run: they return at the event, and a
// sanitizer build on a loaded machine does the same work ten to twenty times
// slower than a quiet one, so they leave it a minute.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace rktest {

class Latch {
 public:
  explicit Latch(int count = 1) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Any thread; below zero it stays at zero.
  void CountDown();
  // True once the count is zero; false when timeout_ms passed first.
  bool Wait(int timeout_ms = 60000);
  bool done() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable zero_;
  int count_;
};

// Calls done() every millisecond until it answers true (true) or timeout_ms
// have passed on the steady clock (false, after a last look).
bool PollUntil(const std::function<bool()>& done, int timeout_ms = 60000);

// True while thread |tid| of this process sits in one of the system calls
// |calls| (SYS_ numbers), read from its /proc syscall file. What a test polls
// for before it interrupts a blocked call.
bool InCall(pid_t tid, const std::vector<long>& calls);
// False where the kernel does not show a thread's system call.
bool CanSeeSystemCalls();
// The threads of this process now (a thread that has ended is gone from
// the count, joined or not).
int CountThreads();

}  // namespace rktest
