#pragma once

#include <memory>
#include <string>
#include <vector>

#include "talk/base/logging.h"
#include "talk/xmllite/qname.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/xmppengine.h"

namespace buzz {

class SaslMechanism;
class XmlElement;
class XmppEngineImpl;

// The sign-in state machine of the engine: stream header, features,
// STARTTLS when it can run, SASL, stream restart, resource binding and the
// session. Driven only by the engine's calls; it has no timer.
class XmppLoginTask {
 public:
  explicit XmppLoginTask(XmppEngineImpl* engine);
  ~XmppLoginTask();
  XmppLoginTask(const XmppLoginTask&) = delete;
  XmppLoginTask& operator=(const XmppLoginTask&) = delete;

  bool IsDone() { return state_ == LOGINSTATE_DONE; }
  // Called with null once from Connect, then with every stream start and
  // every stanza. The element is only borrowed for the call.
  void IncomingStanza(const XmlElement* element, bool isStart);
  // Keeps a copy to write right after the session is established.
  void OutgoingStanza(const XmlElement* element);

  enum LoginTaskState {
    LOGINSTATE_INIT = 0,
    LOGINSTATE_STREAMSTART_SENT,
    LOGINSTATE_STARTED_XMPP,
    LOGINSTATE_TLS_INIT,
    LOGINSTATE_AUTH_INIT,
    LOGINSTATE_BIND_INIT,
    LOGINSTATE_TLS_REQUESTED,
    LOGINSTATE_SASL_RUNNING,
    LOGINSTATE_BIND_REQUESTED,
    LOGINSTATE_SESSION_REQUESTED,
    LOGINSTATE_DONE,
  };

  static const talk_base::ConstantLabel LOGINTASK_STATES[];

 private:
  const XmlElement* NextStanza();
  bool Advance();
  bool HandleStartStream(const XmlElement* element);
  bool HandleFeatures(const XmlElement* element);
  const XmlElement* GetFeature(const QName& name);
  bool Failure(XmppEngine::Error reason);
  void FlushQueuedStanzas();

  XmppEngineImpl* engine_;  // the owning engine
  bool auth_needed_;
  LoginTaskState state_;
  const XmlElement* element_;  // borrowed for one IncomingStanza call
  bool is_start_;
  std::string iq_id_;
  std::unique_ptr<XmlElement> features_;
  Jid full_jid_;
  std::vector<std::unique_ptr<XmlElement>> queued_stanzas_;
  std::unique_ptr<SaslMechanism> sasl_mechanism_;
};

}  // namespace buzz
