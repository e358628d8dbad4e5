#include "talk/base/messagequeue.h"

#include <limits.h>
#include <sched.h>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/physicalsocketserver.h"

namespace talk_base {

namespace {

int ClampDelay(int64 ms) {
  if (ms < 0) return 0;
  if (ms > INT_MAX) return INT_MAX;
  return static_cast<int>(ms);
}

}  // namespace

//------------------------------------------------------------------
// MessageQueueManager

MessageQueueManager* MessageQueueManager::Instance() {
  // Created once, thread-safely, and never destroyed: queues and handlers
  // of any thread may still reach it while the process exits.
  static MessageQueueManager* const instance = new MessageQueueManager;
  return instance;
}

void MessageQueueManager::Add(MessageQueue* message_queue) {
  ASSERT(!crit_.CurrentThreadIsOwner());
  CritScope cs(&crit_);
  if (std::find(message_queues_.begin(), message_queues_.end(),
                message_queue) == message_queues_.end()) {
    message_queues_.push_back(message_queue);
  }
}

void MessageQueueManager::Remove(MessageQueue* message_queue) {
  ASSERT(!crit_.CurrentThreadIsOwner());
  CritScope cs(&crit_);
  std::vector<MessageQueue*>::iterator iter =
      std::find(message_queues_.begin(), message_queues_.end(), message_queue);
  if (iter != message_queues_.end()) {
    message_queues_.erase(iter);
  }
}

void MessageQueueManager::Clear(MessageHandler* handler) {
  ASSERT(!crit_.CurrentThreadIsOwner());
  MessageList removed;
  {
    // Holding the registry lock keeps every listed queue alive (a dying
    // queue waits in Remove). Queues never take this lock under their own.
    CritScope cs(&crit_);
    for (size_t i = 0; i < message_queues_.size(); ++i) {
      message_queues_[i]->Clear(handler, MQID_ANY, &removed);
    }
  }
  // Payload destructors may run arbitrary code (disposed objects, other
  // handlers): never under a lock.
  MessageQueue::DeletePayloads(&removed);
}

//------------------------------------------------------------------
// MessageQueue

MessageQueue::MessageQueue(SocketServer* ss)
    : ss_(ss),
      fStop_(false),
      fPeekKeep_(false),
      active_(false),
      dmsgq_next_num_(0),
      destroy_notified_(false),
      waiting_(false),
      wakeups_in_flight_(0),
      clock_last_(Time()),
      clock_ms_(0) {
  if (!ss_) {
    default_ss_.reset(new PhysicalSocketServer());
    ss_ = default_ss_.get();
  }
  ss_->SetMessageQueue(this);
}

MessageQueue::~MessageQueue() {
  WaitForWakeUps();
  NotifyDestroyed();
  if (active_) {
    MessageQueueManager::Instance()->Remove(this);
    MessageQueue::Clear(NULL);
  }
  if (ss_) {
    ss_->SetMessageQueue(NULL);
  }
}

void MessageQueue::NotifyDestroyed() {
  if (destroy_notified_) return;
  destroy_notified_ = true;
  SignalQueueDestroyed();
}

void MessageQueue::set_socketserver(SocketServer* ss) {
  // Without a server of our own there is nothing to fall back to: keep the
  // current one.
  if (!ss && !default_ss_.get()) return;
  ss_ = ss ? ss : default_ss_.get();
  ss_->SetMessageQueue(this);
}

void MessageQueue::Quit() {
  fStop_ = true;
  ss_->WakeUp();
}

bool MessageQueue::IsQuitting() {
  return fStop_;
}

void MessageQueue::Restart() {
  fStop_ = false;
}

void MessageQueue::EnsureActive() {
  if (!active_.load(std::memory_order_acquire)) {
    MessageQueueManager::Instance()->Add(this);
    active_.store(true, std::memory_order_release);
  }
}

int64 MessageQueue::ToMonotonic(uint32 t) const {
  return clock_ms_ + TimeDiff(t, clock_last_);
}

int64 MessageQueue::AdvanceClock(uint32 now) {
  clock_ms_ = ToMonotonic(now);
  clock_last_ = now;
  return clock_ms_;
}

void MessageQueue::DeletePayloads(MessageList* msgs) {
  for (MessageList::iterator it = msgs->begin(); it != msgs->end(); ++it) {
    delete it->pdata;
  }
  msgs->clear();
}

bool MessageQueue::Peek(Message* pmsg, int cmsWait) {
  {
    CritScope cs(&crit_);
    if (fPeekKeep_) {
      *pmsg = msgPeek_;
      return true;
    }
  }
  return GetInternal(pmsg, cmsWait, true, true);
}

bool MessageQueue::Get(Message* pmsg, int cmsWait, bool process_io) {
  return GetInternal(pmsg, cmsWait, process_io, false);
}

bool MessageQueue::GetInternal(Message* pmsg, int cmsWait, bool process_io,
                               bool keep_as_peek) {
  // Only this thread raises the flag (another thread's Clear can only drop
  // it), so finding it down without the lock is final.
  if (fPeekKeep_.load(std::memory_order_relaxed)) {
    CritScope cs(&crit_);
    if (fPeekKeep_) {
      *pmsg = msgPeek_;
      fPeekKeep_ = false;
      return true;
    }
  }

  // The clock is read only when something needs it (delayed messages, a
  // time-sensitive message, a bounded wait): a consumer that finds a message
  // waiting takes it without a system call.
  int cmsElapsed = 0;
  uint32 msStart = 0;
  bool start_read = false;
  uint32 msCurrent = 0;
  bool clock_read = false;
  MessageList doomed;
  while (true) {
    ReceiveSends();

    int cmsDelayNext = kForever;
    bool found = false;
    {
      CritScope cs(&crit_);
      // Due delayed messages join the posted list behind what is there.
      if (!dmsgq_.empty()) {
        if (!clock_read) {
          msCurrent = Time();
          clock_read = true;
        }
        int64 now = AdvanceClock(msCurrent);
        while (!dmsgq_.empty()) {
          const DelayedMessage& top = dmsgq_.top();
          if (top.trigger_ > now) {
            cmsDelayNext = ClampDelay(top.trigger_ - now);
            break;
          }
          msgq_.push_back(top.msg_);
          dmsgq_.pop();
        }
      }
      while (!msgq_.empty()) {
        *pmsg = msgq_.front();
        msgq_.pop_front();
        if (pmsg->latency_deadline != 0) {
          if (!clock_read) {
            msCurrent = Time();
            clock_read = true;
          }
          int latency = TimeDiff(msCurrent, pmsg->latency_deadline);
          if (latency > 0) {
            LOG(LS_WARNING)
                << "virtual bool talk_base::MessageQueue::Get("
                   "talk_base::Message *, int, bool)"
                << ": " << "id: " << pmsg->message_id
                << "  delay: " << (latency + kMaxMsgLatency) << "ms";
          }
        }
        if (pmsg->message_id != MQID_DISPOSE) {
          if (keep_as_peek) {
            msgPeek_ = *pmsg;
            fPeekKeep_ = true;
          }
          found = true;
          break;
        }
        ASSERT(NULL == pmsg->phandler);
        // Deleted below, outside the lock: a disposed object's destructor
        // may purge queues or post.
        doomed.push_back(*pmsg);
      }
      // From here on a post must wake us; raised under the lock that posts
      // take, so none can slip in between this check and the wait.
      if (!found) waiting_.store(true, std::memory_order_relaxed);
    }
    if (!doomed.empty()) {
      DeletePayloads(&doomed);
    }
    if (found) {
      return true;
    }

    if (fStop_) {
      waiting_.store(false, std::memory_order_relaxed);
      return false;
    }

    int cmsNext;
    if (cmsWait == kForever) {
      cmsNext = cmsDelayNext;
    } else {
      if (!start_read) {
        msStart = clock_read ? msCurrent : Time();
        start_read = true;
      }
      cmsNext = std::max(0, cmsWait - cmsElapsed);
      if ((cmsDelayNext != kForever) && (cmsDelayNext < cmsNext)) {
        cmsNext = cmsDelayNext;
      }
    }

    bool served = ss_->Wait(cmsNext, process_io);
    waiting_.store(false, std::memory_order_relaxed);
    if (!served) {
      return false;
    }

    clock_read = false;
    if (cmsWait != kForever) {
      msCurrent = Time();
      clock_read = true;
      cmsElapsed = TimeDiff(msCurrent, msStart);
      if (cmsElapsed >= cmsWait) {
        return false;
      }
    }
  }
}

void MessageQueue::ReceiveSends() {
}

void MessageQueue::Post(MessageHandler* phandler, uint32 id,
                        MessageData* pdata, bool time_sensitive) {
  DoPost(phandler, id, pdata, time_sensitive, false);
}

void MessageQueue::DoPost(MessageHandler* phandler, uint32 id,
                          MessageData* pdata, bool time_sensitive,
                          bool even_if_stopped) {
  if (fStop_ && !even_if_stopped) {
    // The message is dropped; nobody else will ever own its payload.
    delete pdata;
    return;
  }
  EnsureActive();
  bool wake;
  {
    CritScope cs(&crit_);
    Message msg;
    msg.phandler = phandler;
    msg.message_id = id;
    msg.pdata = pdata;
    if (time_sensitive) {
      msg.latency_deadline = Time() + kMaxMsgLatency;
    }
    msgq_.push_back(msg);
    wake = waiting_.load(std::memory_order_relaxed);
    if (wake) BeginWakeUpLocked();
  }
  if (wake) EndWakeUp();
}

void MessageQueue::PostDelayed(int cmsDelay, MessageHandler* phandler,
                               uint32 id, MessageData* pdata) {
  DoDelayedPost(cmsDelay, TimeAfter(cmsDelay), phandler, id, pdata);
}

void MessageQueue::PostAt(uint32 tstamp, MessageHandler* phandler, uint32 id,
                          MessageData* pdata) {
  DoDelayedPost(TimeUntil(tstamp), tstamp, phandler, id, pdata);
}

void MessageQueue::DoDelayedPost(int cmsDelay, uint32 tstamp,
                                 MessageHandler* phandler, uint32 id,
                                 MessageData* pdata) {
  if (fStop_) {
    delete pdata;
    return;
  }
  EnsureActive();
  bool wake;
  {
    CritScope cs(&crit_);
    Message msg;
    msg.phandler = phandler;
    msg.message_id = id;
    msg.pdata = pdata;
    AdvanceClock(Time());
    DelayedMessage dmsg(cmsDelay, tstamp, ToMonotonic(tstamp),
                        dmsgq_next_num_, msg);
    dmsgq_.push(dmsg);
    // The order no longer depends on the counter alone (ties only), so a
    // wrap is harmless; it is still reported.
    ++dmsgq_next_num_;
    ASSERT(0 != dmsgq_next_num_);
    wake = waiting_.load(std::memory_order_relaxed);
    if (wake) BeginWakeUpLocked();
  }
  if (wake) EndWakeUp();
}

// Only a consumer that is waiting (or about to: |waiting_| is raised under
// |crit_| before it waits) is woken; a busy one finds the message when it
// next looks. The wake-up runs after |crit_| is left: a waiter woken while
// the poster still held the lock would go back to sleep on it at once, which costs
// two more system calls and a context switch on every post. The count
// keeps the queue's old promise instead: once the message can be taken,
// whoever learns of it may destroy the queue, and the destructor waits for
// the wake-ups still under way.
void MessageQueue::BeginWakeUpLocked() {
  wakeups_in_flight_.fetch_add(1, std::memory_order_relaxed);
}

void MessageQueue::EndWakeUp() {
  ss_->WakeUp();
  wakeups_in_flight_.fetch_sub(1, std::memory_order_release);
}

void MessageQueue::WaitForWakeUps() {
  // A poster is at most one WakeUp away from done.
  while (wakeups_in_flight_.load(std::memory_order_acquire) != 0) {
    sched_yield();
  }
}

int MessageQueue::GetDelay() {
  CritScope cs(&crit_);
  if (!msgq_.empty()) return 0;
  if (!dmsgq_.empty()) {
    int64 now = AdvanceClock(Time());
    return ClampDelay(dmsgq_.top().trigger_ - now);
  }
  return kForever;
}

void MessageQueue::Clear(MessageHandler* phandler, uint32 id,
                         MessageList* removed) {
  MessageList doomed;
  {
    CritScope cs(&crit_);
    ClearLocked(phandler, id, removed ? removed : &doomed);
  }
  DeletePayloads(&doomed);
}

void MessageQueue::ClearLocked(MessageHandler* phandler, uint32 id,
                               MessageList* removed) {
  ASSERT(crit_.CurrentThreadIsOwner());
  if (fPeekKeep_ && msgPeek_.Match(phandler, id)) {
    removed->push_back(msgPeek_);
    fPeekKeep_ = false;
  }

  std::deque<Message>::iterator kept = msgq_.begin();
  for (std::deque<Message>::iterator it = msgq_.begin(); it != msgq_.end();
       ++it) {
    if (it->Match(phandler, id)) {
      removed->push_back(*it);
    } else {
      if (kept != it) *kept = *it;
      ++kept;
    }
  }
  msgq_.erase(kept, msgq_.end());

  PriorityQueue::container_type& dmsgs = dmsgq_.container();
  PriorityQueue::container_type::iterator new_end = dmsgs.begin();
  for (PriorityQueue::container_type::iterator it = new_end;
       it != dmsgs.end(); ++it) {
    if (it->msg_.Match(phandler, id)) {
      removed->push_back(it->msg_);
    } else {
      if (new_end != it) *new_end = *it;
      ++new_end;
    }
  }
  dmsgs.erase(new_end, dmsgs.end());
  dmsgq_.reheap();
}

void MessageQueue::Dispatch(Message* pmsg) {
  pmsg->phandler->OnMessage(pmsg);
}

}  // namespace talk_base
