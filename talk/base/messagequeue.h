#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <queue>
#include <vector>

#include "talk/base/basictypes.h"
#include "talk/base/constructormagic.h"
#include "talk/base/criticalsection.h"
#include "talk/base/messagehandler.h"
#include "talk/base/scoped_ptr.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketserver.h"
#include "talk/base/timeutils.h"

namespace talk_base {

class MessageQueue;

// Registry of the queues that have ever received a message, so that a dying
// handler can purge its messages from all of them. Created once on first use
// and never destroyed. Any thread.
//
// Lock order: the registry's lock may be held while a queue's lock is taken
// (Clear); no queue lock is ever held while the registry's lock is taken.
class MessageQueueManager {
 public:
  static MessageQueueManager* Instance();

  void Add(MessageQueue* message_queue);
  void Remove(MessageQueue* message_queue);
  // Removes every message for |handler| from every registered queue, cancels
  // the sends waiting for it and deletes the payloads. Once it returns, no
  // queue holds a message for the handler.
  void Clear(MessageHandler* handler);

 private:
  MessageQueueManager() {}
  ~MessageQueueManager() {}

  CriticalSection crit_;
  std::vector<MessageQueue*> message_queues_;

  DISALLOW_COPY_AND_ASSIGN(MessageQueueManager);
};

// Base class of every message payload.
class MessageData {
 public:
  MessageData() {}
  virtual ~MessageData() {}

 private:
  DISALLOW_COPY_AND_ASSIGN(MessageData);
};

// A payload that owns one T.
template <class T>
class ScopedMessageData : public MessageData {
 public:
  explicit ScopedMessageData(T* data) : data_(data) {}
  const scoped_ptr<T>& data() const { return data_; }
  scoped_ptr<T>& data() { return data_; }

 private:
  scoped_ptr<T> data_;
};

// The payload of a dispose message: deleting it deletes the object.
template <class T>
class DisposeData : public MessageData {
 public:
  explicit DisposeData(T* data) : data_(data) {}
  virtual ~DisposeData() { delete data_; }

 private:
  T* data_;
};

const uint32 MQID_ANY = static_cast<uint32>(-1);
const uint32 MQID_DISPOSE = static_cast<uint32>(-2);

// A time-sensitive message taken later than this after its post is logged.
const uint32 kMaxMsgLatency = 150;  // ms

// One queued message, copied by value. A default one is all zero.
struct Message {
  Message() : phandler(NULL), message_id(0), pdata(NULL), latency_deadline(0) {}
  inline bool Match(MessageHandler* handler, uint32 id) const {
    return (handler == NULL || handler == phandler) &&
           (id == MQID_ANY || id == message_id);
  }
  MessageHandler* phandler;
  uint32 message_id;
  MessageData* pdata;
  uint32 latency_deadline;
};

typedef std::list<Message> MessageList;

// One entry of the delayed store. |msTrigger_| is the public 32-bit time; the
// order uses |trigger_| instead, the same instant on a 64-bit monotonic scale
// kept by the queue, so that the order survives the 32-bit wrap of Time().
class DelayedMessage {
 public:
  DelayedMessage(int delay, uint32 trigger, int64 trigger64, uint32 num,
                 const Message& msg)
      : cmsDelay_(delay), msTrigger_(trigger), num_(num), msg_(msg),
        trigger_(trigger64) {}

  // The top of the max-heap is the earliest trigger; among equal triggers
  // the one posted first.
  bool operator<(const DelayedMessage& dmsg) const {
    return (dmsg.trigger_ < trigger_) ||
           ((dmsg.trigger_ == trigger_) && (dmsg.num_ < num_));
  }

  int cmsDelay_;
  uint32 msTrigger_;
  uint32 num_;
  Message msg_;
  int64 trigger_;
};

// A queue of messages for one thread, waiting in a socket server between
// messages. Post, PostDelayed, PostAt, Clear, Quit, Dispose: any thread.
// Get, Peek, Dispatch, ReceiveSends: the owning thread only.
class MessageQueue {
 public:
  // |ss| is not owned; with NULL the queue makes and owns a
  // PhysicalSocketServer.
  explicit MessageQueue(SocketServer* ss = NULL);
  virtual ~MessageQueue();

  SocketServer* socketserver() { return ss_; }
  void set_socketserver(SocketServer* ss);

  // Stops the queue: posts are dropped (their payloads deleted), Get hands
  // out what is already queued and due, then returns false.
  virtual void Quit();
  virtual bool IsQuitting();
  virtual void Restart();

  // Takes the next message, waiting at most |cmsWait| ms (kForever: without
  // limit). The caller owns the payload. False on time-out, stop or a failed
  // socket server.
  virtual bool Get(Message* pmsg, int cmsWait = kForever,
                   bool process_io = true);
  virtual bool Peek(Message* pmsg, int cmsWait = 0);
  virtual void Post(MessageHandler* phandler, uint32 id = 0,
                    MessageData* pdata = NULL, bool time_sensitive = false);
  virtual void PostDelayed(int cmsDelay, MessageHandler* phandler,
                           uint32 id = 0, MessageData* pdata = NULL);
  virtual void PostAt(uint32 tstamp, MessageHandler* phandler,
                      uint32 id = 0, MessageData* pdata = NULL);
  // Removes the matching messages. With |removed| the caller receives them
  // (and owns their payloads); without, their payloads are deleted.
  virtual void Clear(MessageHandler* phandler, uint32 id = MQID_ANY,
                     MessageList* removed = NULL);
  virtual void Dispatch(Message* pmsg);
  virtual void ReceiveSends();

  // Milliseconds until the next message is due: 0 when one is ready,
  // kForever when nothing is queued.
  virtual int GetDelay();

  // Hands |doomed| to this queue's thread, which deletes it when it reaches
  // the message (or when the queue is cleared or destroyed first). Accepted
  // also while the queue is stopping, so the object never leaks.
  template <class T>
  void Dispose(T* doomed) {
    if (doomed) {
      DoPost(NULL, MQID_DISPOSE, new DisposeData<T>(doomed), false, true);
    }
  }

  // Emitted once when the queue starts to go away: first thing in the
  // destructor, for a Thread right after its OS thread ended.
  sigslot::signal0<> SignalQueueDestroyed;

 protected:
  class PriorityQueue : public std::priority_queue<DelayedMessage> {
   public:
    container_type& container() { return c; }
    void reheap() { make_heap(c.begin(), c.end(), comp); }
  };

  // Emits SignalQueueDestroyed unless it was already.
  void NotifyDestroyed();

  // Registers with the queue manager on the first message. Must be called
  // without |crit_| held (the manager's lock is never taken under a queue's).
  void EnsureActive();
  // Removes matching messages into |removed|; |crit_| must be held.
  void ClearLocked(MessageHandler* phandler, uint32 id, MessageList* removed);
  static void DeletePayloads(MessageList* msgs);
  // Extends a 32-bit time value onto the queue's 64-bit scale; |crit_| held.
  int64 ToMonotonic(uint32 t) const;
  int64 AdvanceClock(uint32 now);

  bool GetInternal(Message* pmsg, int cmsWait, bool process_io,
                   bool keep_as_peek);
  void DoPost(MessageHandler* phandler, uint32 id, MessageData* pdata,
              bool time_sensitive, bool even_if_stopped);
  void DoDelayedPost(int cmsDelay, uint32 tstamp, MessageHandler* phandler,
                     uint32 id, MessageData* pdata);
  // A post wakes the server after leaving |crit_|: Begin with |crit_| held,
  // End (which wakes) after leaving it.
  void BeginWakeUpLocked();
  void EndWakeUp();
  // Destruction waits here until no post is still waking the server.
  void WaitForWakeUps();

  SocketServer* ss_;
  scoped_ptr<SocketServer> default_ss_;
  std::atomic<bool> fStop_;
  // Raised only by the owning thread; changed under |crit_|.
  std::atomic<bool> fPeekKeep_;
  Message msgPeek_;
  std::atomic<bool> active_;
  // The posted messages, oldest first. A deque: posting and taking need no
  // allocation per message once it has grown.
  std::deque<Message> msgq_;
  PriorityQueue dmsgq_;
  uint32 dmsgq_next_num_;
  mutable CriticalSection crit_;
  bool destroy_notified_;
  // The owning thread found nothing to take and waits (or is about to wait)
  // in the socket server: only then does a post wake it. Raised under
  // |crit_|.
  std::atomic<bool> waiting_;
  // Posts that made their message visible and are still waking the server.
  std::atomic<int> wakeups_in_flight_;
  // The 64-bit clock behind the delayed order; guarded by |crit_|.
  uint32 clock_last_;
  int64 clock_ms_;

 private:
  friend class MessageQueueManager;
  DISALLOW_COPY_AND_ASSIGN(MessageQueue);
};

}  // namespace talk_base
