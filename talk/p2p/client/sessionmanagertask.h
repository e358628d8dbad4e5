#pragma once

#include "talk/base/messagehandler.h"
#include "talk/base/scoped_ptr.h"
#include "talk/xmpp/xmpptask.h"

namespace cricket {

class SessionManager;

// Sends one session stanza for the session manager and reports the answer:
// a "set" waits at most 15 s for the addressee's result or error (a missing
// answer is reported as a failed send without error stanza); a "result" or
// "error" is sent and the task ends. Once the manager is destroyed the task
// reports nothing. XMPP client's thread only.
class SessionSendTask : public buzz::XmppTask, public talk_base::MessageHandler {
 public:
  SessionSendTask(buzz::XmppTaskParentInterface* parent, SessionManager* session_manager);
  ~SessionSendTask() override;

  // Keeps a copy of the iq; call once, before Start.
  void Send(const buzz::XmlElement* stanza);

  sigslot::signal1<SessionSendTask*> SignalDone;

 protected:
  int ProcessStart() override;
  int ProcessResponse() override;
  int OnTimeout() override;
  bool HandleStanza(const buzz::XmlElement* stanza) override;
  // Steps the task when its time-out has come, also when nothing else wakes
  // the task runner.
  void OnMessage(talk_base::Message* msg) override;

 private:
  void OnSessionManagerDestroyed();

  SessionManager* session_manager_;
  talk_base::scoped_ptr<buzz::XmlElement> stanza_;
};

// Claims every incoming session stanza (at the reply level, before the
// other handlers) and feeds them to the manager one per step; sends the
// manager's outgoing stanzas through send tasks once enabled. Follows the
// manager's destruction: afterwards it claims nothing. A child of the XMPP
// client; its thread only.
class SessionManagerTask : public buzz::XmppTask {
 public:
  SessionManagerTask(buzz::XmppTaskParentInterface* parent, SessionManager* session_manager);
  ~SessionManagerTask() override;

  // Outgoing stanzas leave through send tasks; a session's request to
  // signal is granted at once.
  void EnableOutgoingMessages();

 protected:
  int ProcessStart() override;
  bool HandleStanza(const buzz::XmlElement* stanza) override;

 private:
  void OnOutgoingMessage(SessionManager* manager, const buzz::XmlElement* stanza);
  void OnSessionManagerDestroyed();

  SessionManager* session_manager_;
};

}  // namespace cricket
