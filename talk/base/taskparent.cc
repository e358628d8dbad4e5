/*
 * Tracks each node's set of live child tasks and a flag set when any child stops with an error. A
 * child's constructor takes its runner from its parent and registers itself in the parent's set.
 * The runner's own constructor makes it the root, with no parent. When a node stops, OnStopped
 * aborts its whole subtree first, then tells the parent, which records any error and drops the
 * child from its set.
 */
#include "talk/base/taskparent.h"

#include <algorithm>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/task.h"
#include "talk/base/taskrunner.h"

namespace talk_base {

TaskParent::TaskParent(Task* derived_instance, TaskParent* parent)
    : parent_(parent) {
  ASSERT(derived_instance != NULL);
  ASSERT(parent != NULL);
  // Every node in a tree shares the parent's runner.
  runner_ = parent->GetRunner();
  parent_->AddChild(derived_instance);
  Initialize();
}

TaskParent::TaskParent(TaskRunner* derived_instance)
    : parent_(NULL), runner_(derived_instance) {
  ASSERT(derived_instance != NULL);
  Initialize();
}

void TaskParent::Initialize() {
  children_.reset(new ChildSet());
  child_error_ = false;
}

void TaskParent::AddChild(Task* child) {
  children_->insert(child);
}

bool TaskParent::IsChildTask(Task* task) {
  ASSERT(task != NULL);
  // Both checks are needed: a child names this node as its parent even after it has stopped and
  // left the set.
  return task->GetParent() == this && children_->find(task) != children_->end();
}

bool TaskParent::AllChildrenDone() {
  for (ChildSet::iterator it = children_->begin(); it != children_->end();
       ++it) {
    if (!(*it)->IsDone()) return false;
  }
  return true;
}

bool TaskParent::AnyChildError() {
  return child_error_;
}

void TaskParent::AbortAllChildren() {
  if (children_->size() > 0) {
    // While the count is raised, InternalRunTasks asserts if it is entered, so no step runs
    // mid-abort.
    runner_->IncrementAbortCount();
    // Aborting a child removes it from the set: walk a copy.
    ChildSet copy = *children_;
    for (ChildSet::iterator it = copy.begin(); it != copy.end(); ++it) {
      (*it)->Abort(true);  // nowake: nobody is woken
    }
    runner_->DecrementAbortCount();
  }
}

void TaskParent::OnStopped(Task* task) {
  AbortAllChildren();
  parent_->OnChildStopped(task);
}

void TaskParent::OnChildStopped(Task* child) {
  if (child->HasError()) {
    // This flag is never cleared, so the error is still reported after the child is erased.
    child_error_ = true;
  }
  children_->erase(child);
}

}  // namespace talk_base
