#include "talk/base/taskrunner.h"

#include <algorithm>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/task.h"

namespace talk_base {

TaskRunner::TaskRunner()
    : TaskParent(this),
      next_timeout_task_(NULL),
      tasks_running_(false),
      abort_count_(0),
      deleting_task_(NULL) {}

TaskRunner::~TaskRunner() {
  // Abort all children, then delete them all (every one is done now).
  AbortAllChildren();
  InternalRunTasks(true);
}

void TaskRunner::StartTask(Task* task) {
  // A task listed twice would be deleted twice.
  if (std::find(tasks_.begin(), tasks_.end(), task) != tasks_.end()) {
    ASSERT(false);
    return;
  }
  tasks_.push_back(task);

  // The task may have been given a time-out before it started.
  UpdateTaskTimeout(task, 0);

  WakeTasks();
}

void TaskRunner::RunTasks() {
  InternalRunTasks(false);
}

void TaskRunner::InternalRunTasks(bool in_destructor) {
  // Nothing may run while a subtree is being aborted.
  ASSERT(!abort_count_);
  // A call from inside a step: the running pass picks up whatever changed.
  if (tasks_running_) {
    return;
  }

  int64 previous_timeout_time = next_task_timeout();

  tasks_running_ = true;
  bool did_run = true;
  while (did_run) {
    did_run = false;
    // The length is read again at every index: a task started during the
    // pass is reached in the same pass.
    for (size_t i = 0; i < tasks_.size(); ++i) {
      while (!tasks_[i]->Blocked()) {
        tasks_[i]->Step();
        did_run = true;
      }
    }
  }

  // Delete the tasks that are done.
  bool need_timeout_recalc = false;
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (tasks_[i]->IsDone()) {
      Task* task = tasks_[i];
      if (next_timeout_task_ &&
          task->unique_id() == next_timeout_task_->unique_id()) {
        next_timeout_task_ = NULL;
        need_timeout_recalc = true;
      }
      deleting_task_ = task;
      delete task;
      deleting_task_ = NULL;
      tasks_[i] = NULL;
    }
  }
  tasks_.erase(std::remove(tasks_.begin(), tasks_.end(),
                           static_cast<Task*>(NULL)),
               tasks_.end());

  if (need_timeout_recalc) {
    RecalcNextTimeout(NULL);
  }

  // The destructor must not call the subclass (it is already gone).
  if (!in_destructor) {
    CheckForTimeoutChange(previous_timeout_time);
  }

  tasks_running_ = false;
}

void TaskRunner::PollTasks() {
  // Each expired task is woken once, even if it stays the earliest.
  Task* old_timeout_task = NULL;
  while (next_timeout_task_ && old_timeout_task != next_timeout_task_ &&
         next_timeout_task_->TimedOut()) {
    old_timeout_task = next_timeout_task_;
    next_timeout_task_->Wake();
    WakeTasks();
  }
}

int64 TaskRunner::next_task_timeout() const {
  if (next_timeout_task_) {
    return next_timeout_task_->timeout_time();
  }
  return 0;
}

void TaskRunner::UpdateTaskTimeout(Task* task,
                                   int64 previous_task_timeout_time) {
  ASSERT(task != NULL);
  int64 previous_timeout_time = next_task_timeout();
  bool task_is_timeout_task =
      next_timeout_task_ != NULL &&
      task->unique_id() == next_timeout_task_->unique_id();
  if (task_is_timeout_task) {
    previous_timeout_time = previous_task_timeout_time;
  }

  if (task->timeout_time() != 0) {
    if (next_timeout_task_ == NULL ||
        task->timeout_time() <= next_timeout_task_->timeout_time()) {
      next_timeout_task_ = task;
    }
  } else if (task_is_timeout_task) {
    // The earliest task lost its time-out: find the next one.
    RecalcNextTimeout(task);
  }

  // While tasks run, InternalRunTasks checks once at its end.
  if (!tasks_running_) {
    CheckForTimeoutChange(previous_timeout_time);
  }
}

void TaskRunner::RecalcNextTimeout(Task* exclude_task) {
  int64 next_timeout_time = 0;
  next_timeout_task_ = NULL;

  for (size_t i = 0; i < tasks_.size(); ++i) {
    Task* task = tasks_[i];
    if (task->IsDone() || task->timeout_time() <= 0) continue;
    if (exclude_task != NULL &&
        exclude_task->unique_id() == task->unique_id()) {
      continue;
    }
    // Among equal times the last one listed wins.
    if (next_timeout_time == 0 || task->timeout_time() <= next_timeout_time) {
      next_timeout_time = task->timeout_time();
      next_timeout_task_ = task;
    }
  }
}

void TaskRunner::CheckForTimeoutChange(int64 previous_timeout_time) {
  int64 next_timeout = next_task_timeout();
  bool timeout_change =
      (previous_timeout_time == 0 && next_timeout != 0) ||
      next_timeout < previous_timeout_time ||
      (previous_timeout_time <= CurrentTime() &&
       previous_timeout_time != next_timeout);
  if (timeout_change) {
    OnTimeoutChange();
  }
}

}  // namespace talk_base
