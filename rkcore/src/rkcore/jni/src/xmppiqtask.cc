/*
 * Runs XMPP request-and-answer exchanges for request objects on the login thread. Each XmppIqTask
 * is listed with its manager when it is made and gets an id; SendStanza hands it to the manager,
 * which starts a child send task and may post a delayed time-out message that carries the id. The
 * send task writes the stanza, takes a matching answer and copies it into the manager's queue,
 * whose ProcessStart unlists the request, delivers the answer and completes it. Deletions a
 * request asks for go through a posted MSG_DELETE_TASK message that is checked against the set of
 * live requests.
 */
#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"

#include <cstdio>
#include <vector>

#include "talk/base/helpers.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

// Set by each manager's constructor and cleared by its destructor only while it still points
// there, so the manager built last wins.
buzz::XmppIqTaskManager* g_lpXmppIQTaskManager = nullptr;

namespace buzz {

namespace {

// Tolerates null and compares the full qualified name; the default answer match uses it.
bool IsClientStanza(const XmlElement* stanza, const StaticQName& name) {
  return stanza != nullptr && stanza->Name() == name;
}

}  // namespace

// Defaults: auto-delete on, no time-out check, and a 5000 ms interval that applies only if a
// subclass turns the check on. The id is taken before the request is listed, so a listed request
// already carries its id.
XmppIqTask::XmppIqTask(XmppIqTaskManager* manager)
    : auto_delete_(true),
      delete_after_send_(false),
      timeout_check_(false),
      timed_out_(false),
      completed_(false),
      timeout_interval_(5000),
      manager_(manager),
      delete_pending_(false) {
  if (manager_ != nullptr) {
    id_ = manager_->GenIqRequestTaskID();
    manager_->OnTaskCreate(this);
  }
}

// The signal fires first so a send task still watching this request drops its pointer before the
// manager unlists it; once the manager is gone manager_ is null and only the signal fires.
XmppIqTask::~XmppIqTask() {
  SignalDestroy(this);
  if (manager_ != nullptr)
    manager_->OnTaskDestroy(this);
}

bool XmppIqTask::IsMyResponse(const XmlElement* stanza) {
  return IsClientStanza(stanza, QN_IQ) && stanza->HasAttr(QN_ID) &&
         stanza->Attr(QN_ID) == id_;
}

void XmppIqTask::OnIqRequest(const XmlElement*) {}

void XmppIqTask::OnIqResponse(const XmlElement*) {}

// ProcessStart asks this right after completion to decide whether the request goes back on the
// list for further answers.
bool XmppIqTask::IsNeedDelete() {
  return auto_delete_ && (completed_ || timed_out_);
}

// A request with a manager always gets 0 here, because the result of SendIqReqeust is not looked
// at.
int XmppIqTask::SendStanza() {
  if (manager_ == nullptr)
    return -1;
  manager_->SendIqReqeust(this);
  return 0;
}

void XmppIqTask::SetUserData(int type, void* data) {
  user_data_.type = type;
  user_data_.data = data;
}

void* XmppIqTask::GetUserData(int& type) {
  type = user_data_.type;
  return user_data_.data;
}

// The send task calls this only after the stanza was written, so flags left from an earlier send
// are cleared for a resend.
void XmppIqTask::OnRequestStart() {
  timed_out_ = false;
  completed_ = false;
}

// Reached from OnTaskTimeout, which has already unlisted the request.
void XmppIqTask::OnRequestTimeout() {
  timed_out_ = true;
  SignalTimeout(this);
  if (auto_delete_)
    PostDelete();
}

// Handlers of SignalComplete run before the delete is posted, so they may still read the request;
// the delete itself happens on a later turn of the thread.
void XmppIqTask::OnRequestComplete() {
  completed_ = true;
  SignalComplete(this);
  if (auto_delete_)
    PostDelete();
}

// Called from the send task's destructor, after that task has dropped its pointer to this request.
void XmppIqTask::OnSendComplete() {
  SignalSendComplete(this);
  if (delete_after_send_)
    PostDelete();
}

void XmppIqTask::PostDelete() {
  // Auto-delete and delete-after-send may both ask; the request dies once.
  if (manager_ == nullptr || delete_pending_)
    return;
  // The flag is set before posting so a second call returns early. Example: a request with both
  // flags that is answered gets one call from OnRequestComplete and another when its send task
  // ends, but only one message is posted.
  delete_pending_ = true;
  talk_base::Thread::Current()->Post(manager_,
                                     XmppIqTaskManager::MSG_DELETE_TASK,
                                     new DeleteXmppIqTaskData(this));
}

// The four random characters keep ids of different managers apart; counter_ starts at 0 so the
// first id ends in 1.
XmppIqTaskManager::XmppIqTaskManager(XmppTaskParentInterface* parent)
    : XmppTask(parent, XmppEngine::HANDLER_GENERAL),
      prefix_(talk_base::CreateRandomString(4)),
      counter_(0) {
  g_lpXmppIQTaskManager = this;
}

XmppIqTaskManager::~XmppIqTaskManager() {
  if (g_lpXmppIQTaskManager == this)
    g_lpXmppIQTaskManager = nullptr;
  // Pending deletions and time-outs die with this handler's messages; the
  // requests they were meant for are the framework's to free.
  std::vector<XmppIqTask*> doomed;
  // Requests the framework would delete are collected first and deleted after the loop, since
  // erasing from known_ while walking it would break the iteration. The rest stay alive with
  // manager_ null, so their later SendStanza gives -1 and PostDelete does nothing.
  for (XmppIqTask* request : known_) {
    if (request->delete_pending_ || request->auto_delete_ ||
        request->delete_after_send_)
      doomed.push_back(request);
    else
      request->manager_ = nullptr;
  }
  for (XmppIqTask* request : doomed) {
    // Nulling manager_ before the delete keeps the request's destructor from calling OnTaskDestroy
    // on this manager while it is being torn down.
    request->manager_ = nullptr;
    known_.erase(request);
    delete request;
  }
  known_.clear();
  requests_.clear();
}

// Example: after the id ending in 32000, the counter is reset to 0 and incremented, giving
// prefix_1 again.
std::string XmppIqTaskManager::GenIqRequestTaskID() {
  if (counter_ >= 32000)
    counter_ = 0;
  ++counter_;
  char buf[64];
  snprintf(buf, sizeof(buf), "%s_%d", prefix_.c_str(), counter_);
  return buf;
}

void XmppIqTaskManager::OnTaskCreate(XmppIqTask* request) {
  requests_.push_back(request);
  known_.insert(request);
}

// Removes the first list match only; a request that is no longer listed, because it was answered
// or timed out, just leaves the set.
void XmppIqTaskManager::OnTaskDestroy(XmppIqTask* request) {
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if (*it == request) {
      requests_.erase(it);
      break;
    }
  }
  known_.erase(request);
}

bool XmppIqTaskManager::SendIqReqeust(XmppIqTask* request) {
  // The send task is a child of this manager and runs once started; it reports back through
  // OnSendComplete when it ends.
  XmppIqTaskSendTask* task = new XmppIqTaskSendTask(this, request);
  task->Start();
  if (request->TimeoutCheck()) {
    // The message carries the id rather than the pointer, so a request deleted before the timer
    // fires is simply not found by OnTaskTimeout.
    talk_base::Thread::Current()->PostDelayed(
        request->TimeoutInterval(), this, MSG_TIMEOUT_CHECK,
        new TimeoutCheckData(request->GetTaskIDStr()));
  }
  return true;
}

// Only a request that is still listed can time out. Unlisting it first means an answer that
// arrives later no longer finds it.
void XmppIqTaskManager::OnTaskTimeout(const std::string& id) {
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if ((*it)->GetTaskIDStr() == id) {
      XmppIqTask* request = *it;
      requests_.erase(it);
      request->OnRequestTimeout();
      return;
    }
  }
}

// Unlists every request without deleting any; known_ is kept, so deletes already posted still
// apply.
void XmppIqTaskManager::ClearIqTasks() { requests_.clear(); }

// Data of both handled message ids is freed at the end; any other id returns and leaves pdata
// alone.
void XmppIqTaskManager::OnMessage(talk_base::Message* msg) {
  if (msg->pdata == nullptr)
    return;
  if (msg->message_id == MSG_TIMEOUT_CHECK) {
    TimeoutCheckData* data = static_cast<TimeoutCheckData*>(msg->pdata);
    OnTaskTimeout(data->id);
  } else if (msg->message_id == MSG_DELETE_TASK) {
    DeleteXmppIqTaskData* data =
        static_cast<DeleteXmppIqTaskData*>(msg->pdata);
    // known_ shows that the pointer still names a live request made with this manager; a request
    // its creator deleted in the meantime was erased from the set by OnTaskDestroy.
    if (data->request != nullptr && known_.count(data->request) != 0)
      delete data->request;
  } else {
    return;
  }
  delete msg->pdata;
  msg->pdata = nullptr;
}

// First lets each listed request judge the stanza through its own IsMyResponse, which subclasses
// may override, then falls back to matching the id attribute. Whichever request is found is
// unlisted.
XmppIqTask* XmppIqTaskManager::TakeListed(const XmlElement* stanza) {
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if ((*it)->IsMyResponse(stanza)) {
      XmppIqTask* request = *it;
      requests_.erase(it);
      return request;
    }
  }
  const std::string& id = stanza->Attr(QN_ID);
  if (id.empty())
    return nullptr;
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if ((*it)->GetTaskIDStr() == id) {
      XmppIqTask* request = *it;
      requests_.erase(it);
      return request;
    }
  }
  return nullptr;
}

// Handles one queued stanza per call and returns STATE_START, so it runs again until the queue is
// empty and the task blocks. A request without auto-delete is listed again after completing and
// can take another answer.
int XmppIqTaskManager::ProcessStart() {
  const XmlElement* stanza = NextStanza();
  if (stanza == nullptr)
    return STATE_BLOCKED;
  XmppIqTask* request = TakeListed(stanza);
  if (request != nullptr) {
    request->OnIqResponse(stanza);
    request->OnRequestComplete();
    if (!request->IsNeedDelete())
      requests_.push_back(request);
  }
  return STATE_START;
}

// Claims a presence that some listed request recognises, and an iq whose id belongs to a listed
// request; an iq without an id is never claimed.
bool XmppIqTaskManager::HandleStanza(const XmlElement* stanza) {
  if (stanza->Name() == QN_PRESENCE) {
    for (XmppIqTask* request : requests_) {
      if (request->IsMyResponse(stanza))
        return true;
    }
    return false;
  }
  if (stanza->Name() == QN_IQ) {
    const std::string& id = stanza->Attr(QN_ID);
    if (id.empty())
      return false;
    for (XmppIqTask* request : requests_) {
      if (request->GetTaskIDStr() == id)
        return true;
    }
  }
  return false;
}

// Waits at the reply level and watches the request's destruction, so request_ is nulled rather
// than left dangling.
XmppIqTaskSendTask::XmppIqTaskSendTask(XmppTaskParentInterface* parent,
                                       XmppIqTask* request)
    : XmppTask(parent, XmppEngine::HANDLER_REPLY),
      request_(request),
      got_answer_(false) {
  if (request_ != nullptr)
    request_->SignalDestroy.connect(this, &XmppIqTaskSendTask::OnIQTaskDestroy);
}

XmppIqTaskSendTask::~XmppIqTaskSendTask() {
  if (request_ != nullptr) {
    XmppIqTask* request = request_;
    // Disconnects and nulls request_ before OnSendComplete, so the request's later destruction
    // cannot signal back into this dying task.
    request_->SignalDestroy.disconnect(this);
    request_ = nullptr;
    request->OnSendComplete();
  }
}

void XmppIqTaskSendTask::OnIQTaskDestroy(XmppIqTask* request) {
  if (request == request_) {
    request_->SignalDestroy.disconnect(this);
    request_ = nullptr;
  }
}

int XmppIqTaskSendTask::ProcessStart() {
  if (request_ == nullptr)
    return STATE_ERROR;
  // The stanza is deleted on every path after this point; OnRequestStart and OnIqRequest run only
  // after a successful send.
  XmlElement* stanza = request_->QuerySendStanza();
  if (stanza == nullptr)
    return STATE_ERROR;
  if (SendStanza(stanza) != 0) {
    delete stanza;
    return STATE_ERROR;
  }
  request_->OnRequestStart();
  request_->OnIqRequest(stanza);
  delete stanza;
  return STATE_RESPONSE;
}

int XmppIqTaskSendTask::ProcessResponse() {
  return got_answer_ ? STATE_DONE : STATE_BLOCKED;
}

bool XmppIqTaskSendTask::HandleStanza(const XmlElement* stanza) {
  if (request_ == nullptr)
    return false;
  bool taken = request_->IsMyResponse(stanza);
  // Besides the request's own match, takes an iq of type result that MatchResponseIq pairs with
  // this send task's task_id() and an empty Jid.
  if (!taken && stanza->Name() == QN_IQ &&
      MatchResponseIq(stanza, Jid(), task_id()) &&
      stanza->Attr(QN_TYPE) == "result")
    taken = true;
  if (!taken)
    return false;
  // The manager, our parent, completes the request from its own queue.
  static_cast<XmppIqTaskManager*>(parent_)->QueueStanzaFromChild(stanza);
  got_answer_ = true;
  // Waking lets ProcessResponse see got_answer_ and return STATE_DONE; when the task ends its
  // destructor calls OnSendComplete.
  Wake();
  return true;
}

}  // namespace buzz
