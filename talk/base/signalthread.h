#pragma once

#include <string>

#include "talk/base/constructormagic.h"
#include "talk/base/criticalsection.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/base/thread.h"

namespace talk_base {

// Runs one blocking job (DoWork) on a short-lived worker thread and reports
// its completion on the thread that created it (the owner thread) through
// SignalWorkDone.
//
// The owner never deletes the object: it gives up its reference with
// Release (the object goes once the job is reported) or Destroy (stops the
// job). Either may come at any moment, also from a SignalWorkDone slot.
// Every public call runs on the owner thread; ContinueWork on the worker.
//
// If the owner thread's queue dies first, the object deletes itself when
// the job ends, without reporting it.
class SignalThread : public sigslot::has_slots<>, public MessageHandler {
 public:
  SignalThread();

  // Names the worker thread; only before Start.
  bool SetName(const std::string& name, const void* obj);
  bool SetPriority(ThreadPriority priority);

  // Starts the job (again, once a previous run was reported).
  void Start();

  // Gives up the owner's reference and stops the job. With |wait| it waits
  // for the worker to end and the object goes at once; without, the object
  // goes when the job ends. No signal is fired for a destroyed job.
  void Destroy(bool wait);

  // Gives up the owner's reference once the job is reported (the signal
  // still fires).
  void Release();

  // Fired on the owner thread when the job has finished.
  sigslot::signal1<SignalThread*> SignalWorkDone;

  enum { ST_MSG_WORKER_DONE, ST_MSG_FIRST_AVAILABLE };

 protected:
  virtual ~SignalThread();

  Thread* worker() { return &worker_; }

  // Owner thread, before the worker starts.
  virtual void OnWorkStart() {}
  // Worker thread: the job.
  virtual void DoWork() = 0;
  // Worker thread, from DoWork: handles the worker's ready messages; false
  // once the job should stop.
  bool ContinueWork();
  // Owner thread, when the job is being stopped.
  virtual void OnWorkStop() {}
  // Owner thread, when the job has finished (before SignalWorkDone).
  virtual void OnWorkDone() {}

  virtual void OnMessage(Message* msg) override;

 private:
  enum State {
    kInit,       // created, never started
    kRunning,    // the job runs
    kReleasing,  // released while running: goes once the job is reported
    kComplete,   // the job was reported; may start again
    kStopping,   // destroyed while running
  };

  class Worker : public Thread {
   public:
    explicit Worker(SignalThread* parent) : parent_(parent) {}
    virtual ~Worker() { Stop(); }
    virtual void Run() override { parent_->Run(); }

   private:
    SignalThread* parent_;

    DISALLOW_IMPLICIT_CONSTRUCTORS(Worker);
  };

  // Holds a reference for the duration of every entry point; the side that
  // leaves the last one deletes the object.
  class EnterExit {
   public:
    explicit EnterExit(SignalThread* t) : t_(t) {
      t_->cs_.Enter();
      // If refcount_ is zero the object was already deleted.
      ASSERT(t_->refcount_ != 0);
      ++t_->refcount_;
    }
    ~EnterExit() {
      bool d = (0 == --t_->refcount_);
      t_->cs_.Leave();
      if (d) delete t_;
    }

   private:
    SignalThread* t_;

    DISALLOW_IMPLICIT_CONSTRUCTORS(EnterExit);
  };

  void Run();
  void OnMainThreadDestroyed();

  Thread* main_;
  Worker worker_;
  CriticalSection cs_;
  State state_;
  int refcount_;
  // The owner's reference was dropped after the owner thread died.
  bool orphaned_;

  DISALLOW_COPY_AND_ASSIGN(SignalThread);
};

}  // namespace talk_base
