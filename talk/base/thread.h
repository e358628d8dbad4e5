#pragma once

#include <pthread.h>

#include <list>
#include <string>

#include "talk/base/messagequeue.h"

namespace talk_base {

class Thread;

// The registry of the calling OS thread's Thread. Created once on first use
// (which wraps the calling OS thread) and never destroyed.
class ThreadManager {
 public:
  static ThreadManager* Instance();

  Thread* CurrentThread();
  void SetCurrentThread(Thread* thread);
  // The calling OS thread's Thread, wrapping it into a new unowned one when
  // it has none.
  Thread* WrapCurrentThread();
  // Deletes the calling OS thread's Thread if it wraps it (is not owned).
  void UnwrapCurrentThread();

 private:
  ThreadManager();
  ~ThreadManager();

  pthread_key_t key_;

  DISALLOW_COPY_AND_ASSIGN(ThreadManager);
};

// A blocking send waiting in a target thread's send list. |ready| lives in
// the sender's frame and is written and read under the target's lock.
struct _SendMessage {
  _SendMessage() : thread(NULL), ready(NULL) {}
  Thread* thread;
  Message msg;
  bool* ready;
};

enum ThreadPriority {
  PRIORITY_IDLE = -1,
  PRIORITY_NORMAL = 0,
  PRIORITY_ABOVE_NORMAL = 1,
  PRIORITY_HIGH = 2,
};

// An optional body that runs in place of the thread's message loop.
class Runnable {
 public:
  virtual ~Runnable() {}
  virtual void Run(Thread* thread) = 0;
};

// A message queue joined to one POSIX thread that runs its message loop.
// Start, Stop, Join and the destructor: another thread than this one.
// Post*, Send, Clear, Quit: any thread.
class Thread : public MessageQueue {
 public:
  // |ss| is not owned; NULL makes the thread own a PhysicalSocketServer.
  explicit Thread(SocketServer* ss = NULL);
  // Stops (quits and joins) the thread, cancels the sends still waiting for
  // it and deletes every queued payload.
  virtual ~Thread();

  static Thread* Current();

  bool IsCurrent() const {
    return ThreadManager::Instance()->CurrentThread() == this;
  }

  // Sleeps the calling thread; false when woken early.
  static bool SleepMs(int millis);

  // Both only before Start: false once started.
  const std::string& name() const { return name_; }
  bool SetName(const std::string& name, const void* obj);
  ThreadPriority priority() const { return priority_; }
  bool SetPriority(ThreadPriority priority);

  bool started() const { return started_; }
  bool Start(Runnable* runnable = NULL);

  // Quit, then Join.
  virtual void Stop();

  // The message loop, until stopped.
  virtual void Run();

  // Runs |phandler|->OnMessage on this thread and returns when it has run,
  // or at once (the payload deleted) when this thread is stopping, or when
  // the send is cancelled by Clear. On this thread itself it runs directly.
  // While it waits, the calling thread still serves sends addressed to it,
  // so two threads sending to each other do not block.
  virtual void Send(MessageHandler* phandler, uint32 id = 0,
                    MessageData* pdata = NULL);

  // Also cancels matching sends: their senders return without the handler
  // having run.
  virtual void Clear(MessageHandler* phandler, uint32 id = MQID_ANY,
                     MessageList* removed = NULL) override;
  virtual void ReceiveSends() override;

  // Handles messages for |cms| ms (kForever: until stopped). False when the
  // loop ended because the queue is stopping.
  bool ProcessMessages(int cms);

  bool IsOwned() const { return owned_; }

  // Waits for the OS thread to end.
  void Join();

  bool WrapCurrent();
  void UnwrapCurrent();

 private:
  static void* PreRun(void* pv);
  bool WrapCurrentWithThreadManager(ThreadManager* thread_manager);
  // Cancels every waiting send; the senders return. |crit_| must be held.
  void CancelSendsLocked(MessageHandler* phandler, uint32 id,
                         MessageList* removed);

  std::list<_SendMessage> sendlist_;
  std::string name_;
  ThreadPriority priority_;
  bool started_;
  std::atomic<bool> has_sends_;
  pthread_t thread_;
  bool owned_;
  bool delete_self_when_complete_;

  friend class ThreadManager;

  DISALLOW_COPY_AND_ASSIGN(Thread);
};

// A Thread that stands for the calling OS thread while it lives, when that
// thread has no Thread registered yet.
class AutoThread : public Thread {
 public:
  explicit AutoThread(SocketServer* ss = NULL);
  virtual ~AutoThread();

 private:
  DISALLOW_COPY_AND_ASSIGN(AutoThread);
};

}  // namespace talk_base
