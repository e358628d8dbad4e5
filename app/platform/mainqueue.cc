/*
 * Runs routines on the application's main thread. Any thread pushes onto ready_ or delayed_ under
 * one lock and calls the installed waker, and the main thread drains both with RunPending. A
 * delayed routine carries a due time from Now, which reads a test clock when one is set, and a
 * sequence number that keeps equal due times in queue order. Sync builds on Async and waits on a
 * local condition variable until its routine has run.
 */
#include "app/platform/mainqueue.h"

#include <algorithm>
#include <chrono>

#include "app/platform/applog.h"

// Defined by test programs (the test-support library's main): fails the
// running test unless the test expects the assertion. Absent elsewhere.
extern "C" void RkAssertFailed(const char* function, const char* file,
                               int line, const char* expression)
    __attribute__((weak));

namespace rkapp {

bool CheckMainThread(const char* function, const char* file, int line) {
  if (MainQueue::Get().IsMainThread())
    return true;
  const char kExpression[] = "MainQueue::Get().IsMainThread()";
  AppLog("%s(%d): ASSERT FAILED: %s @ %s", file, line, kExpression, function);
  // RkAssertFailed is a weak symbol, so its address is null in programs that do not define it, and
  // the call is made only when it exists.
  if (RkAssertFailed)
    RkAssertFailed(function, file, line, kExpression);
  return false;
}

MainQueue& MainQueue::Get() {
  static MainQueue* queue = new MainQueue();  // lives to exit
  return *queue;
}

// The thread that first calls Get is the main thread until SetMainThread or Reset changes it.
MainQueue::MainQueue() : main_(std::this_thread::get_id()) {}

void MainQueue::SetMainThread() {
  std::lock_guard<std::mutex> hold(lock_);
  main_ = std::this_thread::get_id();
}

bool MainQueue::IsMainThread() const {
  std::lock_guard<std::mutex> hold(lock_);
  return main_ == std::this_thread::get_id();
}

void MainQueue::SetWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> hold(lock_);
  waker_ = std::move(waker);
}

void MainQueue::SetClock(std::function<int64_t()> now_ms) {
  std::lock_guard<std::mutex> hold(lock_);
  clock_ = std::move(now_ms);
}

// Called with lock_ held, since clock_ is shared with SetClock and Reset.
int64_t MainQueue::Now() {
  if (clock_)
    return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void MainQueue::Wake() {
  std::function<void()> waker;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The waker is copied and then called outside the lock, so a waker that queues or reads the
    // queue does not block on lock_.
    waker = waker_;
  }
  if (waker)
    waker();
}

void MainQueue::Async(std::function<void()> routine) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ready_.push_back(std::move(routine));
  }
  Wake();
}

void MainQueue::AsyncAfter(int64_t delay_ms, std::function<void()> routine) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Negative delays count as zero; e.g. at Now 1000, a delay of -5 is due at 1000 and runs at
    // the next RunPending.
    delayed_.push_back({Now() + std::max<int64_t>(delay_ms, 0), seq_++, std::move(routine)});
  }
  Wake();
}

void MainQueue::Sync(std::function<void()> routine) {
  if (IsMainThread()) {
    routine();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  // The routine captures these locals by reference, which holds only because the caller blocks
  // below until ran is set.
  Async([&] {
    routine();
    std::lock_guard<std::mutex> hold(m);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> hold(m);
  cv.wait(hold, [&] { return ran; });
}

int MainQueue::RunPending() {
  // The batch is taken under the lock and run after releasing it, so routines may queue more;
  // those wait for the next RunPending.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> hold(lock_);
    int64_t now = Now();
    // Due delayed routines go first, in due order, then the plain ones.
    std::vector<Delayed> due;
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = delayed_.erase(it);
      } else {
        ++it;
      }
    }
    // Routines due at 30 (seq 4) and 10 (seq 7) run the 10 one first, and two due at 10 run by
    // seq, which is their queue order.
    std::sort(due.begin(), due.end(), [](const Delayed& a, const Delayed& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    for (auto& d : due)
      batch.push_back(std::move(d.routine));
    for (auto& r : ready_)
      batch.push_back(std::move(r));
    ready_.clear();
  }
  for (auto& r : batch)
    r();
  return static_cast<int>(batch.size());
}

// Returns 0 when a plain routine waits; otherwise the earliest due time minus now, floored at 0,
// e.g. due 1500 at now 1200 gives 300.
int64_t MainQueue::NextDelay() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!ready_.empty())
    return 0;
  if (delayed_.empty())
    return -1;
  int64_t next = delayed_.front().due;
  for (auto& d : delayed_)
    next = std::min(next, d.due);
  return std::max<int64_t>(next - Now(), 0);
}

void MainQueue::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  ready_.clear();
  delayed_.clear();
  // With waker_ and clock_ cleared, Async wakes nobody and Now reads the steady clock again.
  waker_ = nullptr;
  clock_ = nullptr;
  main_ = std::this_thread::get_id();
}

}  // namespace rkapp
