#include "talk/base/sigpipe.h"
#include "talk/base/thread.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <time.h>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/stringutils.h"

namespace talk_base {

namespace {

// The start record handed to the new OS thread.
struct ThreadInit {
  Thread* thread;
  Runnable* runnable;
};

// " 0x%p" of |obj|, cut to what a 16-byte buffer holds.
std::string AddressText(const void* obj) {
  char buf[16];
  sprintfn(buf, sizeof(buf), " 0x%p", obj);
  return buf;
}

}  // namespace

//------------------------------------------------------------------
// ThreadManager

ThreadManager* ThreadManager::Instance() {
  static ThreadManager* const instance = new ThreadManager;
  return instance;
}

ThreadManager::ThreadManager() {
  pthread_key_create(&key_, NULL);
  // The first OS thread that touches the manager becomes a wrapped Thread.
  if (!CurrentThread()) {
    Thread* result = new Thread();
    result->WrapCurrentWithThreadManager(this);
  }
}

ThreadManager::~ThreadManager() {
  UnwrapCurrentThread();
  pthread_key_delete(key_);
}

Thread* ThreadManager::CurrentThread() {
  return static_cast<Thread*>(pthread_getspecific(key_));
}

void ThreadManager::SetCurrentThread(Thread* thread) {
  pthread_setspecific(key_, thread);
}

Thread* ThreadManager::WrapCurrentThread() {
  Thread* result = CurrentThread();
  if (NULL == result) {
    result = new Thread();
    result->WrapCurrentWithThreadManager(this);
  }
  return result;
}

void ThreadManager::UnwrapCurrentThread() {
  Thread* t = CurrentThread();
  if (t && !(t->IsOwned())) {
    t->UnwrapCurrent();
    delete t;
  }
}

//------------------------------------------------------------------
// Thread

Thread::Thread(SocketServer* ss)
    : MessageQueue(ss),
      priority_(PRIORITY_NORMAL),
      started_(false),
      has_sends_(false),
      thread_(),
      owned_(true),
      delete_self_when_complete_(false) {
  SetName("Thread", this);
}

Thread::~Thread() {
  Stop();
  // Followers forget the queue while it is still whole: a worker posting
  // its completion must not race the destruction of this object.
  NotifyDestroyed();
  if (active_) {
    Clear(NULL);
  }
}

Thread* Thread::Current() {
  return ThreadManager::Instance()->CurrentThread();
}

bool Thread::SleepMs(int milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = (milliseconds % 1000) * 1000000;
  int ret = nanosleep(&ts, NULL);
  if (ret != 0) {
    LOG_ERR(LS_WARNING) << "nanosleep() returning early";
    return false;
  }
  return true;
}

bool Thread::SetName(const std::string& name, const void* obj) {
  if (started_) return false;
  name_ = name;
  if (obj) {
    name_ += AddressText(obj);
  }
  return true;
}

bool Thread::SetPriority(ThreadPriority priority) {
  if (started_) return false;
  priority_ = priority;
  return true;
}

bool Thread::Start(Runnable* runnable) {
  ASSERT(owned_);
  if (!owned_) return false;
  ASSERT(!started_);
  if (started_) return false;

  // Makes sure the manager exists (and so the process's first thread is
  // wrapped) before this thread registers itself.
  ThreadManager::Instance();

  ThreadInit* init = new ThreadInit;
  init->thread = this;
  init->runnable = runnable;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (priority_ != PRIORITY_NORMAL) {
    if (priority_ == PRIORITY_IDLE) {
      LOG(LS_WARNING) << "PRIORITY_IDLE not supported";
    } else {
      if (pthread_attr_setschedpolicy(&attr, SCHED_RR) != 0) {
        LOG(LS_ERROR) << "pthread_attr_setschedpolicy";
      }
      struct sched_param param;
      if (pthread_attr_getschedparam(&attr, &param) != 0) {
        LOG(LS_ERROR) << "pthread_attr_getschedparam";
      } else {
        if (priority_ == PRIORITY_HIGH) {
          param.sched_priority = 6;
        } else {
          ASSERT(priority_ == PRIORITY_ABOVE_NORMAL);
          param.sched_priority = 4;
        }
        if (pthread_attr_setschedparam(&attr, &param) != 0) {
          LOG(LS_ERROR) << "pthread_attr_setschedparam";
        }
      }
    }
  }
  // Set before the thread runs, which may read it (delete when complete).
  started_ = true;
  int error_code = pthread_create(&thread_, &attr, PreRun, init);
  pthread_attr_destroy(&attr);
  if (0 != error_code) {
    started_ = false;
    LOG(LS_ERROR) << "Unable to create pthread, error " << error_code;
    delete init;
    return false;
  }
  return true;
}

void Thread::Join() {
  if (started_) {
    ASSERT(!IsCurrent());
    if (IsCurrent() || !owned_) {
      // A thread cannot join itself, and a wrapped OS thread is not ours.
      return;
    }
    void* pv;
    pthread_join(thread_, &pv);
    started_ = false;
  }
}

void* Thread::PreRun(void* pv) {
  // Every thread of the library, and every thread it starts (the viewers,
  // whose RFB library writes with write()), gets EPIPE from a closed peer
  // rather than a SIGPIPE that would end the host program.
  BlockSigpipeOnThisThread();
  ThreadInit* init = static_cast<ThreadInit*>(pv);
  Thread* thread = init->thread;
  ThreadManager::Instance()->SetCurrentThread(thread);
  if (init->runnable) {
    init->runnable->Run(thread);
  } else {
    thread->Run();
  }
  // Nobody will serve the sends still waiting: let their senders go.
  MessageList cancelled;
  {
    CritScope cs(&thread->crit_);
    thread->CancelSendsLocked(NULL, MQID_ANY, &cancelled);
  }
  DeletePayloads(&cancelled);
  ThreadManager::Instance()->SetCurrentThread(NULL);
  if (thread->delete_self_when_complete_) {
    thread->started_ = false;
    delete thread;
  }
  delete init;
  return NULL;
}

void Thread::Run() {
  ProcessMessages(kForever);
}

void Thread::Stop() {
  MessageQueue::Quit();
  Join();
}

void Thread::Send(MessageHandler* phandler, uint32 id, MessageData* pdata) {
  if (fStop_) {
    delete pdata;
    return;
  }

  Message msg;
  msg.phandler = phandler;
  msg.message_id = id;
  msg.pdata = pdata;
  if (IsCurrent()) {
    phandler->OnMessage(&msg);
    return;
  }

  // A sender needs a Thread of its own to wait in; an OS thread the library
  // did not start gets a temporary one.
  scoped_ptr<AutoThread> auto_thread;
  if (!Thread::Current()) {
    auto_thread.reset(new AutoThread());
  }
  Thread* current_thread = Thread::Current();
  ASSERT(current_thread != NULL);

  bool ready = false;
  EnsureActive();
  {
    CritScope cs(&crit_);
    // Checked again under the lock: a thread that stopped after the check
    // above may already have run its last ReceiveSends.
    if (fStop_) {
      delete pdata;
      return;
    }
    _SendMessage smsg;
    smsg.thread = current_thread;
    smsg.msg = msg;
    smsg.ready = &ready;
    sendlist_.push_back(smsg);
    has_sends_.store(true, std::memory_order_release);
  }

  ss_->WakeUp();

  bool waited = false;
  while (true) {
    {
      // Read under the target's lock: the target sets the flag and wakes us
      // under it, so once we see it the target no longer touches our
      // thread or frame.
      CritScope cs(&crit_);
      if (ready) break;
    }
    current_thread->ReceiveSends();
    current_thread->socketserver()->Wait(kForever, false);
    waited = true;
  }

  // Our waits may have swallowed a wake-up meant for our own queue.
  if (waited) {
    current_thread->socketserver()->WakeUp();
  }
}

void Thread::ReceiveSends() {
  if (!has_sends_.load(std::memory_order_acquire)) {
    return;
  }
  crit_.Enter();
  while (!sendlist_.empty()) {
    _SendMessage smsg = sendlist_.front();
    sendlist_.pop_front();
    crit_.Leave();
    smsg.msg.phandler->OnMessage(&smsg.msg);
    crit_.Enter();
    *smsg.ready = true;
    smsg.thread->socketserver()->WakeUp();
  }
  has_sends_.store(false, std::memory_order_release);
  crit_.Leave();
}

void Thread::CancelSendsLocked(MessageHandler* phandler, uint32 id,
                               MessageList* removed) {
  for (std::list<_SendMessage>::iterator iter = sendlist_.begin();
       iter != sendlist_.end();) {
    _SendMessage smsg = *iter;
    if (smsg.msg.Match(phandler, id)) {
      removed->push_back(smsg.msg);
      *smsg.ready = true;
      smsg.thread->socketserver()->WakeUp();
      iter = sendlist_.erase(iter);
    } else {
      ++iter;
    }
  }
}

void Thread::Clear(MessageHandler* phandler, uint32 id,
                   MessageList* removed) {
  MessageList doomed;
  {
    CritScope cs(&crit_);
    MessageList* out = removed ? removed : &doomed;
    CancelSendsLocked(phandler, id, out);
    ClearLocked(phandler, id, out);
  }
  DeletePayloads(&doomed);
}

bool Thread::ProcessMessages(int cmsLoop) {
  uint32 msEnd = (kForever == cmsLoop) ? 0 : TimeAfter(cmsLoop);
  int cmsNext = cmsLoop;

  while (true) {
    Message msg;
    if (!Get(&msg, cmsNext)) {
      return !IsQuitting();
    }
    Dispatch(&msg);

    if (cmsLoop != kForever) {
      cmsNext = TimeUntil(msEnd);
      if (cmsNext < 0) {
        return true;
      }
    }
  }
}

bool Thread::WrapCurrent() {
  return WrapCurrentWithThreadManager(ThreadManager::Instance());
}

bool Thread::WrapCurrentWithThreadManager(ThreadManager* thread_manager) {
  if (started_) {
    return false;
  }
  thread_ = pthread_self();
  owned_ = false;
  started_ = true;
  thread_manager->SetCurrentThread(this);
  return true;
}

void Thread::UnwrapCurrent() {
  ThreadManager::Instance()->SetCurrentThread(NULL);
  started_ = false;
}

//------------------------------------------------------------------
// AutoThread

AutoThread::AutoThread(SocketServer* ss) : Thread(ss) {
  if (!ThreadManager::Instance()->CurrentThread()) {
    ThreadManager::Instance()->SetCurrentThread(this);
  }
}

AutoThread::~AutoThread() {
  if (ThreadManager::Instance()->CurrentThread() == this) {
    ThreadManager::Instance()->SetCurrentThread(NULL);
  }
}

}  // namespace talk_base
