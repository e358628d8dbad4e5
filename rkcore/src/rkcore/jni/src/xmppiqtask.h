#pragma once

// The product's IQ requests: an XmppIqTask decides the stanza it sends and
// which incoming stanza answers it; the per-sign-in XmppIqTaskManager gives
// each request an id, sends it through a short-lived XmppIqTaskSendTask that
// waits at the reply level, fires time-outs (delayed messages in
// milliseconds) and deletes finished requests.
//
// Login thread only: requests are created, sent and deleted on the thread
// whose queue the manager's messages go to.
//
// Ownership: the creator allocates a request with new. With auto-delete set
// (the default) the manager deletes it after it completed or timed out; with
// delete-after-send set, once its send task has ended; otherwise the creator
// deletes it. A request is deleted once even when both apply.

#include <list>
#include <set>
#include <string>

#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

class XmlElement;
class XmppIqTaskManager;

class XmppIqTask : public sigslot::has_slots<> {
 public:
  // The creator's tag: a type and a pointer; frees nothing.
  struct XmppIqTaskUserData {
    XmppIqTaskUserData() : type(-1), data(nullptr) {}
    virtual ~XmppIqTaskUserData() {}
    int type;
    void* data;
  };

  // With a manager the request takes its next id and is listed; without one
  // it has no id and cannot be sent.
  explicit XmppIqTask(XmppIqTaskManager* manager);
  ~XmppIqTask() override;

  // A new request stanza that the caller deletes, or null.
  virtual XmlElement* QuerySendStanza() = 0;
  // Default: an iq in jabber:client whose id is this request's id.
  virtual bool IsMyResponse(const XmlElement* stanza);
  // Right after the request stanza went out.
  virtual void OnIqRequest(const XmlElement* request);
  // With the answer, before the request completes.
  virtual void OnIqResponse(const XmlElement* response);
  // True when auto-delete is set and the request completed or timed out.
  virtual bool IsNeedDelete();

  // 0 when the manager took it, -1 without a manager.
  int SendStanza();
  std::string GetTaskIDStr() const { return id_; }
  void SetUserData(int type, void* data);
  void* GetUserData(int& type);
  bool TimeoutCheck() const { return timeout_check_; }
  int TimeoutInterval() const { return timeout_interval_; }

  void OnRequestStart();
  void OnRequestTimeout();
  void OnRequestComplete();
  void OnSendComplete();
  // Asks the manager to delete this request on a later turn of the thread;
  // a second request while one is pending is ignored.
  void PostDelete();

  sigslot::signal1<XmppIqTask*> SignalTimeout;
  sigslot::signal1<XmppIqTask*> SignalComplete;
  sigslot::signal1<XmppIqTask*> SignalSendComplete;
  sigslot::signal1<XmppIqTask*> SignalDestroy;

 protected:
  std::string id_;
  bool auto_delete_;
  bool delete_after_send_;
  bool timeout_check_;
  bool timed_out_;
  bool completed_;
  int timeout_interval_;  // ms
  XmppIqTaskManager* manager_;  // not owned; null once the manager is gone
  XmppIqTaskUserData user_data_;

 private:
  friend class XmppIqTaskManager;
  bool delete_pending_;
};

struct TimeoutCheckData : public talk_base::MessageData {
  explicit TimeoutCheckData(const std::string& id) : id(id) {}
  std::string id;
};

struct DeleteXmppIqTaskData : public talk_base::MessageData {
  explicit DeleteXmppIqTaskData(XmppIqTask* request) : request(request) {}
  XmppIqTask* request;  // not deleted by the record
};

class XmppIqTaskManager : public XmppTask, public talk_base::MessageHandler {
 public:
  enum { MSG_TIMEOUT_CHECK = 0, MSG_DELETE_TASK = 1 };

  explicit XmppIqTaskManager(XmppTaskParentInterface* parent);
  // Deletes the requests the framework owns (auto-delete or
  // delete-after-send) and cuts the others loose.
  ~XmppIqTaskManager() override;

  // prefix "_" counter, the counter running 1 to 32000 and again from 1.
  std::string GenIqRequestTaskID();
  void OnTaskCreate(XmppIqTask* request);
  void OnTaskDestroy(XmppIqTask* request);
  // Starts a send task for the request and arms its time-out; true.
  bool SendIqReqeust(XmppIqTask* request);
  void OnTaskTimeout(const std::string& id);
  void ClearIqTasks();
  // A send task hands the answer it took to the manager's own queue (a copy).
  void QueueStanzaFromChild(const XmlElement* stanza) { QueueStanza(stanza); }

  void OnMessage(talk_base::Message* msg) override;

 protected:
  int ProcessStart() override;
  bool HandleStanza(const XmlElement* stanza) override;

 private:
  XmppIqTask* TakeListed(const XmlElement* stanza);

  std::list<XmppIqTask*> requests_;  // listed, not owned
  std::set<XmppIqTask*> known_;      // every live request made with this manager
  std::string prefix_;
  int counter_;
};

class XmppIqTaskSendTask : public XmppTask {
 public:
  XmppIqTaskSendTask(XmppTaskParentInterface* parent, XmppIqTask* request);
  ~XmppIqTaskSendTask() override;

  void OnIQTaskDestroy(XmppIqTask* request);

 protected:
  int ProcessStart() override;
  int ProcessResponse() override;
  bool HandleStanza(const XmlElement* stanza) override;

 private:
  XmppIqTask* request_;  // not owned; null once destroyed
  bool got_answer_;
};

}  // namespace buzz

// The manager of the current sign-in's peer layer, or null.
extern buzz::XmppIqTaskManager* g_lpXmppIQTaskManager;
