#include "talk/base/signalthread.h"

#include "talk/base/common.h"
#include "talk/base/logging.h"

namespace talk_base {

SignalThread::SignalThread()
    : main_(Thread::Current()),
      worker_(this),
      state_(kInit),
      refcount_(1),
      orphaned_(false) {
  // Without a queue on the creating thread nothing could be reported; the
  // object then behaves as if that queue had died.
  ASSERT(main_ != NULL);
  if (main_) {
    main_->SignalQueueDestroyed.connect(this,
                                        &SignalThread::OnMainThreadDestroyed);
  }
  worker_.SetName("SignalThread", this);
}

SignalThread::~SignalThread() {
  ASSERT(refcount_ == 0);
}

bool SignalThread::SetName(const std::string& name, const void* obj) {
  EnterExit ee(this);
  ASSERT(!main_ || main_->IsCurrent());
  ASSERT(kInit == state_);
  return worker_.SetName(name, obj);
}

bool SignalThread::SetPriority(ThreadPriority priority) {
  EnterExit ee(this);
  ASSERT(!main_ || main_->IsCurrent());
  ASSERT(kInit == state_);
  return worker_.SetPriority(priority);
}

void SignalThread::Start() {
  EnterExit ee(this);
  ASSERT(!main_ || main_->IsCurrent());
  if (kInit == state_ || kComplete == state_) {
    state_ = kRunning;
    OnWorkStart();
    // A worker that ran before was stopped: let it take messages again.
    worker_.Restart();
    worker_.Start();
  } else {
    ASSERT(false);
  }
}

void SignalThread::Destroy(bool wait) {
  EnterExit ee(this);
  ASSERT(!main_ || main_->IsCurrent());
  if ((kInit == state_) || (kComplete == state_)) {
    refcount_--;
  } else if (kRunning == state_ || kReleasing == state_) {
    state_ = kStopping;
    // Quit first: a job woken by OnWorkStop must already see ContinueWork
    // return false.
    worker_.Quit();
    OnWorkStop();
    // Once the owner thread's queue is gone no completion can arrive to drop
    // the reference later: wait for the job here instead.
    if (wait || !main_) {
      // The worker takes the lock to finish: let go while joining it.
      cs_.Leave();
      worker_.Stop();
      cs_.Enter();
      refcount_--;
    }
  } else {
    ASSERT(false);
  }
}

void SignalThread::Release() {
  EnterExit ee(this);
  ASSERT(!main_ || main_->IsCurrent());
  if (kComplete == state_) {
    refcount_--;
  } else if (kRunning == state_) {
    if (main_) {
      state_ = kReleasing;
    } else {
      // Orphaned: nothing will report the job; wait for it instead.
      cs_.Leave();
      worker_.Stop();
      cs_.Enter();
      refcount_--;
    }
  } else {
    // Never started (use Destroy) or already given up.
    ASSERT(false);
  }
}

bool SignalThread::ContinueWork() {
  ASSERT(worker_.IsCurrent());
  return worker_.ProcessMessages(0);
}

void SignalThread::OnMessage(Message* msg) {
  EnterExit ee(this);
  if (ST_MSG_WORKER_DONE == msg->message_id) {
    ASSERT(main_ && main_->IsCurrent());
    OnWorkDone();
    bool do_delete = false;
    if (kRunning == state_) {
      state_ = kComplete;
    } else {
      do_delete = true;
    }
    if (kStopping != state_) {
      // The worker has posted this as its last act; join it before telling
      // anyone, so a slot may start the job again at once.
      worker_.Stop();
      SignalWorkDone(this);
    }
    if (do_delete) {
      refcount_--;
    }
  }
}

void SignalThread::Run() {
  DoWork();
  {
    EnterExit ee(this);
    if (main_) {
      main_->Post(this, ST_MSG_WORKER_DONE);
    } else if (kRunning == state_) {
      // The owner thread's queue is gone: the job counts as reported, so a
      // later Release or Destroy frees the object.
      state_ = kComplete;
    }
  }
}

void SignalThread::OnMainThreadDestroyed() {
  bool reap = false;
  {
    EnterExit ee(this);
    main_ = NULL;
    // The owner already gave up its reference and waits for the completion
    // that will now never be delivered: collect the object here.
    reap = (kReleasing == state_ || kStopping == state_) && !orphaned_;
    if (reap) orphaned_ = true;
  }
  if (reap) {
    worker_.Stop();
    EnterExit ee(this);
    refcount_--;
  }
}

}  // namespace talk_base
