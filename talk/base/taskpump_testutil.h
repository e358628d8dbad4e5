#pragma once

#include "talk/base/messagehandler.h"
#include "talk/base/taskrunner.h"

namespace talk_base {

// The task runner that drives tasks in tests, with the semantics of the
// client's XMPP pump: WakeTasks posts message 0 (no data) for the pump to
// the calling thread's queue, and each such message runs the tasks once;
// CurrentTime is Time() widened to 64 bits without sign extension; the
// earliest time-out is not watched (an expired time-out takes effect at the
// task's next step) and PollTasks is never called. Thread of its creation.
class TestTaskPump : public MessageHandler, public TaskRunner {
 public:
  TestTaskPump() {}
  virtual ~TestTaskPump() {}

  virtual void WakeTasks() override;
  virtual int64 CurrentTime() override;
  virtual void OnMessage(Message* msg) override;
};

}  // namespace talk_base
