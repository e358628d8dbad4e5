#include "talk/base/task.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/rununtil_testutil.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/taskrunner.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace talk_base {
namespace {

class TestClock : public ScopedFakeClock {
 public:
  explicit TestClock(uint32 start) : ScopedFakeClock(start) {}
  void Advance(uint32 ms) { AdvanceTime(ms); }
};

// Runs the thread's ready messages, which is where the pump steps tasks.
void Pump() {
  talk_base::RunPending();
}

// A task scripted by the test: ProcessStart returns |start_result| and the
// hooks let a test act from inside a step.
class ScriptedTask : public Task {
 public:
  ScriptedTask(TaskParent* parent, std::vector<std::string>* log,
               const std::string& name)
      : Task(parent), log_(log), name_(name) {}
  virtual ~ScriptedTask() { log_->push_back(name_ + ":deleted"); }

  int start_result = STATE_DONE;
  int response_result = STATE_DONE;
  std::function<void(ScriptedTask*)> on_start;
  int timeouts = 0;

  using Task::SuspendTimeout;
  using Task::ResumeTimeout;
  virtual std::string GetStateName(int state) const override {
    return Task::GetStateName(state);
  }

 protected:
  virtual int ProcessStart() override {
    log_->push_back(name_ + ":start");
    if (on_start) on_start(this);
    return start_result;
  }
  virtual int ProcessResponse() override {
    log_->push_back(name_ + ":response");
    return response_result;
  }
  virtual int OnTimeout() override {
    ++timeouts;
    log_->push_back(name_ + ":timeout");
    return STATE_ERROR;
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

class TaskTest : public ::testing::Test {
 protected:
  TaskTest() : clock_(1000) {}
  TestClock clock_;
  TestTaskPump pump_;
  std::vector<std::string> log_;
};

// A finished task is deleted at the end of the same run; its parent no
// longer lists it. A task started from inside a step runs in the same run.
TEST_F(TaskTest, FinishedTasksAreDeletedAndNewOnesRunAtOnce) {
  ScriptedTask* parent = new ScriptedTask(&pump_, &log_, "parent");
  parent->start_result = Task::STATE_BLOCKED;
  parent->on_start = [this](ScriptedTask* self) {
    ScriptedTask* child = new ScriptedTask(self, &log_, "child");
    child->Start();
  };
  parent->Start();
  EXPECT_EQ(Task::STATE_INIT, parent->GetState());
  Pump();
  EXPECT_EQ((std::vector<std::string>{"parent:start", "child:start",
                                      "child:deleted"}),
            log_);
  EXPECT_TRUE(parent->AllChildrenDone());
  EXPECT_FALSE(parent->AnyChildError());
  EXPECT_EQ(Task::STATE_START, parent->GetState());
  EXPECT_TRUE(parent->Blocked());
  parent->Abort();
  Pump();
  EXPECT_EQ("parent:deleted", log_.back());
}

// A blocked task stays in its state until woken; Wake on a task that is
// not blocked does nothing.
TEST_F(TaskTest, BlockedUntilWoken) {
  ScriptedTask* task = new ScriptedTask(&pump_, &log_, "t");
  task->start_result = Task::STATE_BLOCKED;
  task->Start();
  Pump();
  EXPECT_EQ(Task::STATE_START, task->GetState());
  Pump();
  EXPECT_EQ(1u, log_.size());
  task->start_result = Task::STATE_RESPONSE;
  task->Wake();
  task->Wake();
  Pump();
  EXPECT_EQ((std::vector<std::string>{"t:start", "t:start", "t:response",
                                      "t:deleted"}),
            log_);
}

// Aborting a task from inside its own Process takes effect when Process
// returns: the task ends, its result is ignored, and it is deleted.
TEST_F(TaskTest, AbortFromInsideProcess) {
  ScriptedTask* task = new ScriptedTask(&pump_, &log_, "t");
  task->start_result = Task::STATE_RESPONSE;
  task->on_start = [](ScriptedTask* self) {
    self->Abort();
    EXPECT_FALSE(self->IsDone());  // not yet: still inside Process
  };
  task->Start();
  Pump();
  EXPECT_EQ((std::vector<std::string>{"t:start", "t:deleted"}), log_);
}

// Aborting a parent aborts its whole subtree without waking the runner;
// Error on a blocked task makes it fail at its next step and marks the
// parent's child error.
TEST_F(TaskTest, AbortSubtreeAndAsyncError) {
  ScriptedTask* root = new ScriptedTask(&pump_, &log_, "root");
  root->start_result = Task::STATE_BLOCKED;
  root->Start();
  Pump();
  ScriptedTask* child = new ScriptedTask(root, &log_, "child");
  child->start_result = Task::STATE_BLOCKED;
  child->Start();
  ScriptedTask* grandchild = new ScriptedTask(child, &log_, "grandchild");
  grandchild->start_result = Task::STATE_BLOCKED;
  grandchild->Start();
  ScriptedTask* failing = new ScriptedTask(root, &log_, "failing");
  failing->start_result = Task::STATE_BLOCKED;
  failing->Start();
  Pump();

  failing->Error();
  Pump();
  EXPECT_TRUE(root->AnyChildError());
  EXPECT_EQ("failing:deleted", log_.back());

  child->Abort(true);
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(grandchild->IsDone());
  EXPECT_TRUE(root->AllChildrenDone());
  Pump();
  root->Abort();
  Pump();
  for (const char* name : {"root:deleted", "child:deleted",
                           "grandchild:deleted"}) {
    EXPECT_EQ(1, std::count(log_.begin(), log_.end(), name)) << name;
  }
}

// A time-out of s seconds expires s x 1000 ms after the step that armed
// it, re-arms when the task moves to a new state, and is suspended and
// resumed from the moment of resumption. It takes effect at the next step.
TEST_F(TaskTest, TimeoutsOnTheTestClock) {
  ScriptedTask* task = new ScriptedTask(&pump_, &log_, "t");
  task->start_result = Task::STATE_BLOCKED;
  task->set_timeout_seconds(15);
  EXPECT_EQ(0, task->timeout_time());  // not armed before it runs
  task->Start();
  Pump();  // INIT -> START arms the time-out
  EXPECT_EQ(1000 + 15000, task->timeout_time());

  clock_.Advance(14999);
  // A step that moves the task to a new state re-arms from that step.
  task->start_result = Task::STATE_RESPONSE;
  task->response_result = Task::STATE_BLOCKED;
  task->Wake();
  Pump();
  EXPECT_EQ(0, task->timeouts);
  EXPECT_EQ(Task::STATE_RESPONSE, task->GetState());
  EXPECT_EQ(static_cast<int64>(Time()) + 15000, task->timeout_time());

  task->SuspendTimeout();
  EXPECT_EQ(0, task->timeout_time());
  clock_.Advance(60000);
  task->ResumeTimeout();
  EXPECT_EQ(static_cast<int64>(Time()) + 15000, task->timeout_time());

  clock_.Advance(15000);
  Pump();  // expired, but nothing steps the blocked task
  EXPECT_EQ(0, task->timeouts);
  task->Wake();
  Pump();  // the task times out, fails and is deleted
  EXPECT_EQ(1, std::count(log_.begin(), log_.end(), "t:timeout"));
  EXPECT_EQ("t:deleted", log_.back());
}

// The runner's clock is Time() widened without sign extension.
TEST_F(TaskTest, PumpClockIsUnsigned) {
  clock_.Advance(0xF0000000u);
  EXPECT_EQ(static_cast<int64>(1000u + 0xF0000000u), pump_.CurrentTime());
}

TEST_F(TaskTest, StateNames) {
  ScriptedTask* task = new ScriptedTask(&pump_, &log_, "t");
  struct Row {
    int state;
    const char* name;
  } rows[] = {
      {Task::STATE_BLOCKED, "BLOCKED"}, {Task::STATE_INIT, "INIT"},
      {Task::STATE_START, "START"},     {Task::STATE_DONE, "DONE"},
      {Task::STATE_ERROR, "ERROR"},     {Task::STATE_RESPONSE, "RESPONSE"},
      {5, "??"},                        {-2, "??"},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    EXPECT_EQ(rows[i].name, task->GetStateName(rows[i].state))
        << rows[i].state;
  }
  delete task;  // never started: its creator may delete it
}

// Destroying the runner deletes every task, blocked ones too.
TEST(TaskRunnerTest, DestructionDeletesBlockedTasks) {
  std::vector<std::string> log;
  {
    TestTaskPump pump;
    ScriptedTask* a = new ScriptedTask(&pump, &log, "a");
    a->start_result = Task::STATE_BLOCKED;
    a->Start();
    ScriptedTask* b = new ScriptedTask(a, &log, "b");
    b->start_result = Task::STATE_BLOCKED;
    b->Start();
    Pump();
  }
  EXPECT_EQ(4u, log.size());
  EXPECT_EQ(1, std::count(log.begin(), log.end(), "a:deleted"));
  EXPECT_EQ(1, std::count(log.begin(), log.end(), "b:deleted"));
}

}  // namespace
}  // namespace talk_base
