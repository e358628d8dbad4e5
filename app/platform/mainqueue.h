#pragma once

// The main queue: routines handed to the application's main thread, run there
// one at a time in the order they were queued (delayed ones when due). Any
// thread may queue. The shell that owns the main thread installs a waker that
// makes its event loop call RunPending() soon; tests call RunPending() with a
// manual clock instead.

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rkapp {

class MainQueue {
 public:
  static MainQueue& Get();

  // Makes the calling thread the main thread.
  void SetMainThread();
  bool IsMainThread() const;

  // Called on any thread whenever a routine was queued; may be empty.
  void SetWaker(std::function<void()> waker);
  // Milliseconds of a monotonic clock; tests install a manual one.
  void SetClock(std::function<int64_t()> now_ms);

  void Async(std::function<void()> routine);
  void AsyncAfter(int64_t delay_ms, std::function<void()> routine);
  // Runs the routine on the main thread and returns after it ran; on the main
  // thread it runs at once. Must not be called while the main thread waits
  // for the caller.
  void Sync(std::function<void()> routine);

  // Main thread: runs every routine queued before the call and every delayed
  // one that is due; answers how many ran.
  int RunPending();
  // Milliseconds until the next delayed routine is due, -1 when none waits.
  int64_t NextDelay();
  // Tests: forgets every queued routine and the waker and clock.
  void Reset();

 private:
  MainQueue();
  int64_t Now();
  void Wake();

  struct Delayed {
    int64_t due;
    uint64_t seq;
    std::function<void()> routine;
  };

  mutable std::mutex lock_;
  std::condition_variable done_;
  std::thread::id main_;
  std::deque<std::function<void()>> ready_;
  std::vector<Delayed> delayed_;
  uint64_t seq_ = 0;
  std::function<void()> waker_;
  std::function<int64_t()> clock_;
};

// The check of a "main thread only" rule: off the main thread it writes an
// "ASSERT FAILED" line to the application's log and, in a test program, fails
// the running test (as the library's ASSERT does). Answers whether the
// caller is on the main thread; the caller goes on either way.
bool CheckMainThread(const char* function, const char* file, int line);

}  // namespace rkapp

#define RK_MAIN_THREAD_ONLY() \
  (void)::rkapp::CheckMainThread(__FUNCTION__, __FILE__, __LINE__)
