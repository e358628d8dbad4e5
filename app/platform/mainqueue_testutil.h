#pragma once

// Tests: the test's thread plays the main thread and runs the main queue
// until a condition holds, woken by the queue's waker (no polling sleeps).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "app/platform/mainqueue.h"

namespace rkapp {

// Makes the calling thread the main thread and installs a waker; answers
// whether ready() held within timeout_ms (a bound for a hung run only).
inline bool RunMainQueueUntil(const std::function<bool()>& ready, int timeout_ms = 60000) {
  struct Wake {
    std::mutex lock;
    std::condition_variable cv;
    bool pending = false;
  };
  static std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  MainQueue& q = MainQueue::Get();
  q.SetMainThread();
  q.SetWaker([w = wake] {
    std::lock_guard<std::mutex> hold(w->lock);
    w->pending = true;
    w->cv.notify_all();
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    q.RunPending();
    if (ready())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    int64_t next = q.NextDelay();
    auto until = deadline;
    if (next >= 0)
      until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(next));
    std::unique_lock<std::mutex> hold(wake->lock);
    wake->cv.wait_until(hold, until, [] { return wake->pending; });
    wake->pending = false;
  }
}

}  // namespace rkapp
