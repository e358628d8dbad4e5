/*
 * Runs posted routines one at a time, in the order they were added, on a single detached thread;
 * the queue is made on first use and never destroyed, so nothing joins that thread.
 */
#include "app/platform/workqueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace rkapp {
namespace {

class WorkQueue {
 public:
  WorkQueue() : thread_([this] { Run(); }) { thread_.detach(); }
  void Add(std::function<void()> routine) {
    std::lock_guard<std::mutex> hold(lock_);
    routines_.push_back(std::move(routine));
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock<std::mutex> hold(lock_);
        cv_.wait(hold, [this] { return !routines_.empty(); });
        next = std::move(routines_.front());
        routines_.pop_front();
      }
      // Runs outside the lock, so a routine may post another without deadlocking on lock_.
      next();
    }
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> routines_;
  std::thread thread_;
};

}  // namespace

void GlobalQueueAsync(std::function<void()> routine) {
  static WorkQueue* queue = new WorkQueue();  // lives to exit
  queue->Add(std::move(routine));
}

}  // namespace rkapp
