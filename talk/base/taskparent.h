#pragma once

#include <set>

#include "talk/base/basictypes.h"
#include "talk/base/constructormagic.h"
#include "talk/base/scoped_ptr.h"

namespace talk_base {

class Task;
class TaskRunner;

// A node of the task tree: a task or the runner at its root. Knows its live
// children, so that stopping a node aborts its whole subtree. No locks: the
// runner's thread only.
class TaskParent {
 public:
  TaskParent(Task* derived_instance, TaskParent* parent);
  explicit TaskParent(TaskRunner* derived_instance);
  virtual ~TaskParent() {}

  TaskParent* GetParent() { return parent_; }
  TaskRunner* GetRunner() { return runner_; }

  bool AllChildrenDone();
  bool AnyChildError();
  bool IsChildTask(Task* task);

 protected:
  void OnStopped(Task* task);
  void AbortAllChildren();
  TaskParent* parent() { return parent_; }

 private:
  void Initialize();
  void OnChildStopped(Task* child);
  void AddChild(Task* child);

  TaskParent* parent_;
  TaskRunner* runner_;
  bool child_error_;
  typedef std::set<Task*> ChildSet;
  scoped_ptr<ChildSet> children_;

  DISALLOW_COPY_AND_ASSIGN(TaskParent);
};

}  // namespace talk_base
