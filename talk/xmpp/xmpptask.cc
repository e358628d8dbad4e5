/*
 * Implements the base XMPP task. At construction it takes a fresh id from the client, registers as
 * a stanza handler at the given level and subscribes to the client's disconnect signal. Stanzas a
 * subclass accepts in HandleStanza are copied into a queue by QueueStanza, which wakes the task,
 * and the task's steps then take them one at a time with NextStanza. Stop or destruction drains
 * the queue and unregisters once; after that, sends return ENGINE_RESULT_BAD_STATE. Static helpers
 * build iq elements and match requests and responses.
 */
#include "talk/xmpp/xmpptask.h"

#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace buzz {

XmppTask::XmppTask(XmppTaskParentInterface* parent,
                   XmppEngine::HandlerLevel level)
    : XmppTaskBase(parent), stopped_(false), force_timeout_(false) {
  XmppClientInterface* client = GetClient();
  id_ = client->NextId();
  client->AddXmppTask(this, level);
  // A disconnect reaches the task as Error through OnDisconnect.
  client->SignalDisconnected.connect(this, &XmppTask::OnDisconnect);
}

XmppTask::~XmppTask() { StopImpl(); }

void XmppTask::StopImpl() {
  // Each call frees the stanza handed out by the previous one, so draining frees every queued copy
  // and leaves next_stanza_ empty.
  while (NextStanza() != nullptr) {
  }
  // Both Stop and the destructor reach this point; stopped_ makes the unregistration and signal
  // disconnect happen only once.
  if (!stopped_) {
    GetClient()->RemoveXmppTask(this);
    GetClient()->SignalDisconnected.disconnect(this);
    stopped_ = true;
  }
}

void XmppTask::Stop() {
  StopImpl();
  Task::Stop();
}

int XmppTask::SendStanza(const XmlElement* stanza) {
  if (stopped_) return ENGINE_RESULT_BAD_STATE;
  return GetClient()->SendStanza(stanza);
}

int XmppTask::SendStanzaError(const XmlElement* element_original,
                              XmppStanzaError code, const std::string& text) {
  if (stopped_) return ENGINE_RESULT_BAD_STATE;
  return GetClient()->SendStanzaError(element_original, code, text);
}

void XmppTask::OnDisconnect() { Error(); }

void XmppTask::QueueStanza(const XmlElement* stanza) {
  if (force_timeout_) return;
  // The task owns this copy, so nothing depends on the caller's element after HandleStanza
  // returns.
  stanza_queue_.push_back(new XmlElement(*stanza));
  Wake();
}

const XmlElement* XmppTask::NextStanza() {
  if (stanza_queue_.empty()) {
    next_stanza_.reset();
    return nullptr;
  }
  // Moving the front into next_stanza_ frees the previously returned stanza, which is why a
  // returned pointer lasts only until the next call.
  next_stanza_.reset(stanza_queue_.front());
  stanza_queue_.pop_front();
  return next_stanza_.get();
}

XmlElement* XmppTask::MakeIq(const std::string& type, const Jid& to,
                             const std::string& id) {
  XmlElement* result = new XmlElement(QN_IQ);
  if (!type.empty()) result->AddAttr(QN_TYPE, type);
  if (!to.IsEmpty()) result->AddAttr(QN_TO, to.Str());
  if (!id.empty()) result->AddAttr(QN_ID, id);
  return result;
}

XmlElement* XmppTask::MakeIqResult(const XmlElement* query) {
  XmlElement* result = new XmlElement(QN_IQ);
  result->AddAttr(QN_TYPE, STR_RESULT);
  // Without a from attribute no to is added; the id is copied even when absent, which gives id=""
  // as the unit test shows.
  if (query->HasAttr(QN_FROM)) result->AddAttr(QN_TO, query->Attr(QN_FROM));
  result->AddAttr(QN_ID, query->Attr(QN_ID));
  return result;
}

bool XmppTask::MatchResponseIq(const XmlElement* stanza, const Jid& to,
                               const std::string& id) {
  if (stanza->Name() != QN_IQ) return false;
  if (stanza->Attr(QN_ID) != id) return false;
  return MatchStanzaFrom(stanza, to);
}

bool XmppTask::MatchStanzaFrom(const XmlElement* stanza, const Jid& to) {
  Jid from(stanza->Attr(QN_FROM));
  // Exact equality also covers both sides empty, when the stanza has no from and the expected
  // sender is empty.
  if (from == to) return true;

  // An empty expected sender stands for the server.
  if (!to.IsEmpty()) return false;
  Jid to_jid = GetClient()->jid();
  if (from == Jid("", to_jid.domain(), "")) return true;
  if (from == to_jid.BareJid()) return true;
  return false;
}

bool XmppTask::MatchRequestIq(const XmlElement* stanza, const std::string& type,
                              const QName& name) {
  if (stanza->Name() != QN_IQ) return false;
  if (stanza->Attr(QN_TYPE) != type) return false;
  if (stanza->FirstNamed(name) == nullptr) return false;
  return true;
}

}  // namespace buzz
