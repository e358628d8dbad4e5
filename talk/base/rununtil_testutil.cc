/*
 * Pumps the current thread's queue in slices until a predicate holds or a steady-clock deadline
 * passes, or drains ready messages without waiting.
 */
#include "talk/base/rununtil_testutil.h"

#include <chrono>

#include "talk/base/thread.h"

namespace talk_base {

bool RunUntil(const std::function<bool()>& done, int timeout_ms,
              int slice_ms) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout_ms);
  Thread* thread = Thread::Current();
  while (!done()) {
    // One last check, so work finished during the final slice still counts as success.
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    thread->ProcessMessages(slice_ms);
  }
  return true;
}

int RunPending(int max_messages) {
  Thread* thread = Thread::Current();
  int n = 0;
  Message msg;
  while (n < max_messages && thread->Get(&msg, 0)) {
    thread->Dispatch(&msg);
    ++n;
  }
  return n;
}

}  // namespace talk_base
