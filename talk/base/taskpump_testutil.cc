/*
 * Each wake posts this pump to the current thread's queue, and each delivered message runs the
 * tasks once.
 */
#include "talk/base/taskpump_testutil.h"

#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace talk_base {

void TestTaskPump::WakeTasks() {
  Thread::Current()->Post(this);
}

int64 TestTaskPump::CurrentTime() {
  return static_cast<int64>(Time());
}

void TestTaskPump::OnMessage(Message* /* msg */) {
  RunTasks();
}

}  // namespace talk_base
