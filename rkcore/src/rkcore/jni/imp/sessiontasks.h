#pragma once

// The session tasks of a sign-in, children of the XMPP client (its task tree
// owns and deletes them). Login thread only.

#include "rkcore/src/rkcore/jni/imp/status.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

// Turns presence records into presence stanzas and sends them.
class PresenceOutTask : public XmppTask {
 public:
  explicit PresenceOutTask(XmppTaskParentInterface* parent);

  // Each answers 2 (bad state) once the task has finished or failed, else
  // queues the stanza and answers 0.
  int Send(const Status& s);
  int SendDirected(const Jid& to, const Status& s);
  int SendProbe(const Jid& to);

  // The caller owns the result.
  static XmlElement* TranslateStatus(const Status& s);

 protected:
  int ProcessStart() override;

 private:
  bool CanSend() const;
};

// Takes every stanza at the general level once the stream is open: an iq
// that the filter chain claims ends there, everything else reaches the
// application as text.
class XmppListenTask : public XmppTask {
 public:
  explicit XmppListenTask(XmppTaskParentInterface* parent);

 protected:
  bool HandleStanza(const XmlElement* stanza) override;
  int ProcessStart() override;
};

// Sends stanzas given as XML text.
class XmppSendTask : public XmppTask {
 public:
  explicit XmppSendTask(XmppTaskParentInterface* parent);

  // 1 when the text is not one well-formed element, else 0 (queued).
  int SendXmppMessage(const char* text);

 protected:
  int ProcessStart() override;
};

}  // namespace buzz
