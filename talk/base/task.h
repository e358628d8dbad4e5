#pragma once

#include <string>

#include "talk/base/basictypes.h"
#include "talk/base/sigslot.h"
#include "talk/base/taskparent.h"

namespace talk_base {

// A cooperative state machine stepped by its runner until it blocks,
// finishes or fails. Create it with its parent, then Start it; the runner
// owns a started task and deletes it once it is done. A task still in
// STATE_INIT may be deleted by its creator. No locks: the runner's thread
// only.
//
// A time-out of s seconds (set_timeout_seconds) expires s x 1000 ms of the
// runner's CurrentTime after the task last moved to a new state; it takes
// effect (OnTimeout, then SignalTimeout) when the task is next stepped.
class Task : public TaskParent {
 public:
  explicit Task(TaskParent* parent);
  virtual ~Task();

  int32 unique_id() { return unique_id_; }

  void Start();
  void Step();
  int GetState() const { return state_; }
  bool HasError() const { return (GetState() == STATE_ERROR); }
  bool Blocked() const { return blocked_; }
  bool IsDone() const { return done_; }
  int64 ElapsedTime();

  // Called from outside to stop the task (and its subtree). From inside the
  // task's own Process it takes effect when Process returns.
  void Abort(bool nowake = false);

  // Any time: makes the task fail at its next step.
  void Error();

  // Steps a blocked task again soon.
  void Wake();

  int64 CurrentTime();
  int64 timeout_time() { return timeout_time_; }
  int timeout_seconds() const { return timeout_seconds_; }
  void set_timeout_seconds(int timeout_seconds);

  sigslot::signal0<> SignalTimeout;

  enum {
    STATE_BLOCKED = -1,
    STATE_INIT = 0,
    STATE_START = 1,
    STATE_DONE = 2,
    STATE_ERROR = 3,
    STATE_RESPONSE = 4,
    STATE_NEXT = 5,  // subclasses begin their own states here
  };

 protected:
  virtual std::string GetStateName(int state) const;
  virtual int Process(int state);
  virtual void Stop();
  virtual int ProcessStart() = 0;
  virtual int ProcessResponse() { return STATE_DONE; }
  virtual int OnTimeout() { return STATE_DONE; }

  void ResetTimeout();
  void ClearTimeout();
  void SuspendTimeout();
  void ResumeTimeout();

 private:
  friend class TaskRunner;

  bool TimedOut();

  int state_;
  bool blocked_;
  bool done_;
  bool aborted_;
  bool busy_;
  bool error_;
  int64 start_time_;
  int64 timeout_time_;
  int timeout_seconds_;
  bool timeout_suspended_;
  int32 unique_id_;

  static int32 unique_id_seed_;
};

}  // namespace talk_base
