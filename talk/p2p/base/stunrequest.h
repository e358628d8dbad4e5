#pragma once

#include <map>
#include <string>

#include "talk/base/basictypes.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/stun.h"

namespace cricket {

class StunRequest;

// The outstanding STUN requests of one owner (a port, a connection, a relay
// entry). Runs their timers on one thread, hands every transmission to the
// owner through SignalSendPacket and matches responses by transaction id.
// Does no I/O itself. Every call on the manager's thread; no lock.
class StunRequestManager {
 public:
  explicit StunRequestManager(talk_base::Thread* thread);
  // Deletes every outstanding request without a callback.
  ~StunRequestManager();

  // Takes ownership of the request, prepares its message and files it; the
  // first transmission happens `delay` ms later from the thread's message
  // loop, never inside the call. A request is sent at most once.
  void Send(StunRequest* request);
  void SendDelayed(StunRequest* request, int delay);

  // Unfiles the request and cancels its timer; does not delete it.
  void Remove(StunRequest* request);
  // Deletes every outstanding request without a callback.
  void Clear();

  // True when the message answered an outstanding request; that request's
  // OnResponse or OnErrorResponse ran and the request is deleted. A response
  // of the wrong type is logged and leaves the request outstanding.
  bool CheckResponse(StunMessage* msg);
  // The same for raw bytes; ids that match nothing are refused before the
  // bytes are parsed.
  bool CheckResponse(const char* data, size_t size);

  talk_base::Thread* thread() const { return thread_; }

  // Every transmission: (bytes, byte count, request).
  sigslot::signal3<const void*, size_t, StunRequest*> SignalSendPacket;

 private:
  typedef std::map<std::string, StunRequest*> RequestMap;

  talk_base::Thread* thread_;
  RequestMap requests_;

  DISALLOW_COPY_AND_ASSIGN(StunRequestManager);
};

// One STUN transaction: transmitted, retransmitted on a back-off schedule
// until a response arrives or the schedule runs out, then one of
// OnResponse, OnErrorResponse or OnTimeout. Owned by its manager once sent;
// deleted by the system (after a response, after OnTimeout, or with the
// manager). Runs on the manager's thread.
class StunRequest : public talk_base::MessageHandler {
 public:
  // A new message whose transaction id is 12 random Base64 characters.
  StunRequest();
  // Takes ownership of `request`; its transaction id becomes the id.
  explicit StunRequest(StunMessage* request);
  ~StunRequest() override;

  const std::string& id() const { return id_; }
  int type() const { return msg_->type(); }
  StunRequestManager* manager() { return manager_; }
  // Milliseconds since the latest transmission.
  int Elapsed() const;

  // Binds the request to its manager (once).
  void set_manager(StunRequestManager* manager);
  // Lets Prepare fill the message unless its type was set already.
  void Construct();

  void OnMessage(talk_base::Message* msg) override;

 protected:
  // Gives the message its type and attributes; must not change the id.
  virtual void Prepare(StunMessage* /*request*/) {}
  // The response is valid only during the call.
  virtual void OnResponse(StunMessage* /*response*/) {}
  virtual void OnErrorResponse(StunMessage* /*response*/) {}
  // The schedule ran out without a response; the request is deleted next.
  virtual void OnTimeout() {}
  // Milliseconds until the next transmission: 100, 200, 400, 800, then 1600;
  // the ninth call also ends the schedule, so OnTimeout runs 9500 ms after
  // the first transmission.
  virtual int GetNextDelay();

  int count_;     // transmissions scheduled by GetNextDelay
  bool timeout_;  // the next timer ends the request

 private:
  friend class StunRequestManager;

  StunRequestManager* manager_;  // not owned; null until sent
  std::string id_;
  StunMessage* msg_;  // owned
  uint32 tstamp_;     // Time() of the latest transmission

  DISALLOW_COPY_AND_ASSIGN(StunRequest);
};

}  // namespace cricket
