#pragma once

#include <vector>

#include "talk/base/basictypes.h"
#include "talk/base/sigslot.h"
#include "talk/base/taskparent.h"

namespace talk_base {

class Task;

// The root of a task tree: steps its started tasks on one thread and deletes
// them once they are done. A subclass supplies WakeTasks (make the owner
// call RunTasks soon, on this thread) and CurrentTime (milliseconds). No
// locks: the runner's thread only.
class TaskRunner : public TaskParent, public sigslot::has_slots<> {
 public:
  TaskRunner();
  // Aborts every task and deletes them all.
  virtual ~TaskRunner();

  virtual void WakeTasks() = 0;

  // The time base of task time-outs, in milliseconds.
  virtual int64 CurrentTime() = 0;

  void StartTask(Task* task);
  // Steps every task that is not blocked until none can run, then deletes
  // the tasks that are done. A call from inside a step returns at once.
  void RunTasks();
  // Wakes the tasks whose time-out has expired.
  void PollTasks();

  void UpdateTaskTimeout(Task* task, int64 previous_task_timeout_time);

  // True while |task| is being deleted by this runner.
  bool is_ok_to_delete(Task* task) { return task == deleting_task_; }

  void IncrementAbortCount() { ++abort_count_; }
  void DecrementAbortCount() { --abort_count_; }

 protected:
  // Called when the earliest time-out changes; the default does nothing.
  virtual void OnTimeoutChange() {}

  // The time-out time of the task that times out first, or 0.
  int64 next_task_timeout() const;

 private:
  void InternalRunTasks(bool in_destructor);
  void CheckForTimeoutChange(int64 previous_timeout_time);
  void RecalcNextTimeout(Task* exclude_task);

  std::vector<Task*> tasks_;
  Task* next_timeout_task_;
  bool tasks_running_;
  int abort_count_;
  Task* deleting_task_;
};

}  // namespace talk_base
