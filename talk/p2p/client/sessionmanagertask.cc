/*
 * Connects a SessionManager to the XMPP task tree in both directions. SessionManagerTask claims
 * each incoming session stanza and passes them to the manager one per step. Once enabled, it also
 * turns each outgoing stanza the manager signals into a new SessionSendTask under the same parent.
 * A send task copies one iq and sends it; for a set only, it then waits for the matching result or
 * error and reports it through OnIncomingResponse or OnFailedSend. Both tasks clear their manager
 * pointer when the manager signals its destruction.
 */
#include "talk/p2p/client/sessionmanagertask.h"

#include "talk/base/common.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/jid.h"

namespace cricket {

namespace {
const int kSendTimeoutSeconds = 15;
const uint32 MSG_CHECK_TIMEOUT = 1;
}  // namespace

SessionSendTask::SessionSendTask(buzz::XmppTaskParentInterface* parent,
                                 SessionManager* session_manager)
    : buzz::XmppTask(parent, buzz::XmppEngine::HANDLER_REPLY),
      session_manager_(session_manager) {
  // Must agree with the delay ProcessStart posts, which is this value in milliseconds plus one.
  set_timeout_seconds(kSendTimeoutSeconds);
  session_manager_->SignalDestroyed.connect(this, &SessionSendTask::OnSessionManagerDestroyed);
}

SessionSendTask::~SessionSendTask() {
  // Fires however the task ended: by an answer, by a time-out, or straight after sending a result
  // or error.
  SignalDone(this);
}

void SessionSendTask::Send(const buzz::XmlElement* stanza) {
  ASSERT(stanza_.get() == NULL);
  ASSERT(stanza->Name() == buzz::QN_IQ);
  ASSERT(stanza->HasAttr(buzz::QN_TYPE));
  if (stanza->Attr(buzz::QN_TYPE) == buzz::STR_SET) {
    ASSERT(!stanza->HasAttr(buzz::QN_ID));
  } else {
    ASSERT(stanza->Attr(buzz::QN_TYPE) == buzz::STR_RESULT ||
           stanza->Attr(buzz::QN_TYPE) == buzz::STR_ERROR);
    ASSERT(stanza->HasAttr(buzz::QN_ID));
  }
  stanza_.reset(new buzz::XmlElement(*stanza));
  // A result or error keeps the peer's id so it answers that request; a set takes the task's id,
  // which HandleStanza later matches the reply against.
  if (stanza_->HasAttr(buzz::QN_ID))
    set_task_id(stanza_->Attr(buzz::QN_ID));
  else
    stanza_->SetAttr(buzz::QN_ID, task_id());
}

int SessionSendTask::ProcessStart() {
  SendStanza(stanza_.get());
  // Only a set expects an answer; a result or error ends the task as soon as it is sent.
  if (stanza_->Attr(buzz::QN_TYPE) != buzz::STR_SET)
    return STATE_DONE;
  // One step just after the time-out is due, whoever else wakes the runner.
  talk_base::Thread::Current()->PostDelayed(kSendTimeoutSeconds * 1000 + 1, this,
                                            MSG_CHECK_TIMEOUT);
  return STATE_RESPONSE;
}

bool SessionSendTask::HandleStanza(const buzz::XmlElement* stanza) {
  // A reply must come from the jid the set was sent to and carry the task id; anything else is
  // left for other handlers.
  if (!MatchResponseIq(stanza, buzz::Jid(stanza_->Attr(buzz::QN_TO)), task_id()))
    return false;
  const std::string& type = stanza->Attr(buzz::QN_TYPE);
  if (type != buzz::STR_RESULT && type != buzz::STR_ERROR)
    return false;
  QueueStanza(stanza);
  return true;
}

int SessionSendTask::ProcessResponse() {
  const buzz::XmlElement* next = NextStanza();
  if (!next)
    return STATE_BLOCKED;
  // Once the manager is gone, the answer is still consumed but reported nowhere.
  if (session_manager_) {
    if (next->Attr(buzz::QN_TYPE) == buzz::STR_RESULT)
      session_manager_->OnIncomingResponse(stanza_.get(), next);
    else
      session_manager_->OnFailedSend(stanza_.get(), next);
  }
  return STATE_DONE;
}

int SessionSendTask::OnTimeout() {
  // The null error stanza is how the manager tells a missing answer from an error reply.
  if (session_manager_)
    session_manager_->OnFailedSend(stanza_.get(), nullptr);
  return XmppTask::OnTimeout();
}

void SessionSendTask::OnMessage(talk_base::Message* msg) {
  delete msg->pdata;
  // A check that arrives after the task has finished does nothing.
  if (msg->message_id == MSG_CHECK_TIMEOUT && !IsDone())
    Wake();
}

void SessionSendTask::OnSessionManagerDestroyed() {
  session_manager_ = nullptr;
}

SessionManagerTask::SessionManagerTask(buzz::XmppTaskParentInterface* parent,
                                       SessionManager* session_manager)
    : buzz::XmppTask(parent, buzz::XmppEngine::HANDLER_REPLY),
      session_manager_(session_manager) {
  session_manager_->SignalDestroyed.connect(this,
                                            &SessionManagerTask::OnSessionManagerDestroyed);
}

SessionManagerTask::~SessionManagerTask() {}

void SessionManagerTask::EnableOutgoingMessages() {
  if (!session_manager_)
    return;
  session_manager_->SignalOutgoingMessage.connect(this,
                                                  &SessionManagerTask::OnOutgoingMessage);
  session_manager_->SignalRequestSignaling.connect(session_manager_,
                                                   &SessionManager::OnSignalingReady);
}

int SessionManagerTask::ProcessStart() {
  const buzz::XmlElement* stanza = NextStanza();
  if (!stanza)
    return STATE_BLOCKED;
  if (session_manager_)
    session_manager_->OnIncomingMessage(stanza);
  // STATE_START runs this step again, so queued stanzas are drained one per step until NextStanza
  // is empty and the task blocks.
  return STATE_START;
}

bool SessionManagerTask::HandleStanza(const buzz::XmlElement* stanza) {
  // Returning false passes the stanza on to later handlers; this is why the task claims nothing
  // once its manager is gone.
  if (!session_manager_ || !session_manager_->IsSessionMessage(stanza))
    return false;
  QueueStanza(stanza);
  return true;
}

void SessionManagerTask::OnOutgoingMessage(SessionManager* manager,
                                           const buzz::XmlElement* stanza) {
  // Each outgoing stanza gets its own send task, a sibling of this task; no pointer to it is kept
  // here.
  SessionSendTask* sender = new SessionSendTask(parent_, manager);
  sender->Send(stanza);
  sender->Start();
}

void SessionManagerTask::OnSessionManagerDestroyed() {
  session_manager_ = nullptr;
}

}  // namespace cricket
