#include "talk/p2p/base/testclock_testutil.h"

#include "talk/base/messagequeue.h"
#include "talk/base/socketserver.h"

namespace cricket {
namespace testing {

int RunDue(talk_base::Thread* thread, int limit) {
  int ran = 0;
  talk_base::Message msg;
  while (ran < limit && thread->Get(&msg, 0)) {
    thread->Dispatch(&msg);
    ++ran;
  }
  return ran;
}

void AdvanceAndRun(talk_base::Thread* thread, talk_base::FakeClock* clock,
                   uint32 ms) {
  RunDue(thread);
  uint32 left = ms;
  // Each round reaches the next timer or the end; a timer re-arming itself
  // at delay 0 forever is the only way past the bound.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    int delay = thread->GetDelay();
    if (delay < 0 || static_cast<uint32>(delay) > left) break;
    clock->AdvanceTime(delay);
    left -= delay;
    RunDue(thread);
  }
  clock->AdvanceTime(left);
  RunDue(thread);
}

bool ServeUntil(talk_base::Thread* thread, const std::function<bool()>& done,
                int rounds) {
  for (int i = 0; i < rounds; ++i) {
    RunDue(thread);
    if (done()) return true;
    thread->socketserver()->Wait(10, true);
  }
  RunDue(thread);
  return done();
}

}  // namespace testing
}  // namespace cricket
