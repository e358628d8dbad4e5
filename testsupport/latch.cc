/*
 * Implements the tests' waiting helpers. The latch's count is taken down under a mutex, and
 * waiters are woken through a condition variable when it reaches zero. A steady-clock poll covers
 * conditions nothing announces. Readers of /proc/self/task report a thread's current system call
 * and the number of threads.
 */
#include "testsupport/latch.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace rktest {

void Latch::CountDown() {
  std::lock_guard<std::mutex> hold(lock_);
  // The count > 0 check keeps surplus CountDown calls at zero, and only the call that reaches zero
  // wakes the waiters.
  if (count_ > 0 && --count_ == 0)
    zero_.notify_all();
}

bool Latch::Wait(int timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate is checked under the lock before any wait, so a count already at zero returns at
  // once and a spurious wakeup waits again.
  return zero_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                        [this] { return count_ == 0; });
}

bool Latch::done() const {
  std::lock_guard<std::mutex> hold(lock_);
  return count_ == 0;
}

bool PollUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done())
      return true;
    // The condition has nobody to announce it; a millisecond between looks
    // keeps the poll cheap and the answer prompt.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the deadline counts a condition that became true during the final sleep.
  return done();
}

bool InCall(pid_t tid, const std::vector<long>& calls) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  // The file starts with the system call number; a first word that is not a number gives false.
  if (!(file >> call))
    return false;
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

int CountThreads() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr)
    return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Skips the "." and ".." entries; each remaining entry is one thread.
    if (e->d_name[0] != '.')
      n++;
  }
  closedir(d);
  return n;
}

bool CanSeeSystemCalls() {
  std::ifstream own("/proc/self/task/" + std::to_string(gettid()) +
                    "/syscall");
  std::string first;
  // Reading a first word is enough: where the kernel does not show the file, opening or reading it
  // fails.
  return static_cast<bool>(own >> first);
}

}  // namespace rktest
