/*
 * Implements the three session tasks. PresenceOutTask builds presence stanzas from a Status record
 * and queues them. XmppListenTask claims incoming stanzas, stops iq stanzas that g_rkIQFilter
 * takes, and hands the rest as XML text to g_lpJNIXmppClient. XmppSendTask parses XML text into a
 * stanza and queues it. Each task runs the same loop: a stanza is queued, and ProcessStart takes
 * one per run and blocks when none is left.
 */
#include "rkcore/src/rkcore/jni/imp/sessiontasks.h"

#include <time.h>

#include <memory>

#include "rkcore/src/rkcore/jni/imp/jnixmppclient.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"
#include "talk/base/logging.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace buzz {

namespace {

// The delay element and its unqualified stamp attribute that TranslateStatus appends to every
// available presence.
const char kNsDelay[] = "jabber:x:delay";
const StaticQName kQnPresenceDelayX = {kNsDelay, "x"};
const StaticQName kQnPresenceDelayStamp = {"", "stamp"};

}  // namespace

PresenceOutTask::PresenceOutTask(XmppTaskParentInterface* parent)
    : XmppTask(parent, XmppEngine::HANDLER_NONE) {}

// Only a task that has neither finished nor failed accepts stanzas. After ProcessStart returns
// STATE_ERROR, every Send call answers ENGINE_RESULT_BAD_STATE.
bool PresenceOutTask::CanSend() const {
  int state = GetState();
  return state == STATE_INIT || state == STATE_START;
}

int PresenceOutTask::Send(const Status& s) {
  if (!CanSend())
    return ENGINE_RESULT_BAD_STATE;
  std::unique_ptr<XmlElement> presence(TranslateStatus(s));
  QueueStanza(presence.get());
  return ENGINE_RESULT_OK;
}

int PresenceOutTask::SendDirected(const Jid& to, const Status& s) {
  if (!CanSend())
    return ENGINE_RESULT_BAD_STATE;
  std::unique_ptr<XmlElement> presence(TranslateStatus(s));
  presence->AddAttr(QN_TO, to.Str());
  QueueStanza(presence.get());
  return ENGINE_RESULT_OK;
}

// A bare probe presence: only a to and a type attribute, with no fields from any Status.
int PresenceOutTask::SendProbe(const Jid& to) {
  if (!CanSend())
    return ENGINE_RESULT_BAD_STATE;
  XmlElement presence(QN_PRESENCE);
  presence.AddAttr(QN_TO, to.Str());
  presence.AddAttr(QN_TYPE, "probe");
  QueueStanza(&presence);
  return ENGINE_RESULT_OK;
}

XmlElement* PresenceOutTask::TranslateStatus(const Status& s) {
  XmlElement* result = new XmlElement(QN_PRESENCE);
  // An unavailable record yields only a presence with type unavailable; show, text, nick and
  // priority are ignored.
  if (!s.available()) {
    result->AddAttr(QN_TYPE, "unavailable");
    return result;
  }
  // Every show except ONLINE and OFFLINE gets a show child. AWAY, and also NONE, fall through to
  // "away".
  if (s.show() != Status::SHOW_ONLINE && s.show() != Status::SHOW_OFFLINE) {
    const char* show = "away";
    if (s.show() == Status::SHOW_XA)
      show = "xa";
    else if (s.show() == Status::SHOW_DND)
      show = "dnd";
    else if (s.show() == Status::SHOW_CHAT)
      show = "chat";
    XmlElement* el = new XmlElement(QN_SHOW);
    el->SetBodyText(show);
    result->AddElement(el);
  }
  // The status child is always added. It is empty when the record's text is empty.
  XmlElement* status = new XmlElement(QN_STATUS);
  if (!s.status().empty())
    status->SetBodyText(s.status());
  result->AddElement(status);
  if (!s.nick().empty()) {
    XmlElement* nick = new XmlElement(QN_NICKNAME);
    nick->SetBodyText(s.nick());
    result->AddElement(nick);
  }
  // Written as decimal text; for example, priority -1 becomes "-1".
  XmlElement* priority = new XmlElement(QN_PRIORITY);
  priority->SetBodyText(std::to_string(s.priority()));
  result->AddElement(priority);

  // UTC time written as four-digit year, month and day, then T, then hours:minutes:seconds. The
  // 256-byte buffer holds that easily.
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char stamp[256];
  strftime(stamp, sizeof(stamp), "%Y%m%dT%H:%M:%S", &utc);
  XmlElement* delay = new XmlElement(kQnPresenceDelayX, true);
  delay->AddAttr(kQnPresenceDelayStamp, stamp);
  result->AddElement(delay);
  return result;
}

int PresenceOutTask::ProcessStart() {
  const XmlElement* stanza = NextStanza();
  if (stanza == nullptr)
    return STATE_BLOCKED;
  // A failed send turns the task to STATE_ERROR, which from then on makes CanSend false.
  return SendStanza(stanza) == 0 ? STATE_START : STATE_ERROR;
}

XmppListenTask::XmppListenTask(XmppTaskParentInterface* parent)
    : XmppTask(parent, XmppEngine::HANDLER_GENERAL) {}

// Answers true for every stanza, so this task claims all of them at the general level. iq stanzas
// that the filter takes are dropped here rather than queued.
bool XmppListenTask::HandleStanza(const XmlElement* stanza) {
  if (stanza->Name() == QN_IQ && g_rkIQFilter.Filter(stanza))
    return true;
  QueueStanza(stanza);
  return true;
}

int XmppListenTask::ProcessStart() {
  const XmlElement* stanza = NextStanza();
  if (stanza == nullptr)
    return STATE_BLOCKED;
  // With no client object the stanza is dropped, but the task stays in START and keeps listening.
  if (g_lpJNIXmppClient != nullptr)
    g_lpJNIXmppClient->OnXmppMessageReceive(stanza->Str().c_str());
  return STATE_START;
}

XmppSendTask::XmppSendTask(XmppTaskParentInterface* parent)
    : XmppTask(parent, XmppEngine::HANDLER_GENERAL) {}

int XmppSendTask::SendXmppMessage(const char* text) {
  LOG(LS_INFO) << "XmppSendTask::SendMessage " << (text ? text : "");
  // Null text is parsed as an empty string. An input that is not a single element gives no stanza
  // and the answer 1.
  std::unique_ptr<XmlElement> stanza(XmlElement::ForStr(text ? text : ""));
  if (!stanza)
    return 1;
  QueueStanza(stanza.get());
  return 0;
}

int XmppSendTask::ProcessStart() {
  const XmlElement* stanza = NextStanza();
  if (stanza == nullptr)
    return STATE_BLOCKED;
  return SendStanza(stanza) == 0 ? STATE_START : STATE_ERROR;
}

}  // namespace buzz
