/*
 * Runs the sign-in as a state machine that the engine feeds one incoming element at a time.
 * IncomingStanza lends the element to Advance, which loops over the states: states that need no
 * input move on with continue, and states that need a stanza either take it through NextStanza or
 * return true to wait for the next call. Each stream restart, after TLS or SASL success, goes back
 * to LOGINSTATE_INIT, which drops the saved features and sends a new stream header. Failure ends
 * the machine and reports the error to the engine. Stanzas the client sends before sign-in ends
 * are copied and held, then written once the session result arrives.
 */
#include "talk/xmpp/xmpplogintask.h"

#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/saslmechanism.h"
#include "talk/xmpp/xmppengineimpl.h"

namespace buzz {

// Pairs each state with its name for the verbose log line in Advance; LASTLABEL ends the table.
const talk_base::ConstantLabel XmppLoginTask::LOGINTASK_STATES[] = {
    KLABEL(LOGINSTATE_INIT),
    KLABEL(LOGINSTATE_STREAMSTART_SENT),
    KLABEL(LOGINSTATE_STARTED_XMPP),
    KLABEL(LOGINSTATE_TLS_INIT),
    KLABEL(LOGINSTATE_AUTH_INIT),
    KLABEL(LOGINSTATE_BIND_INIT),
    KLABEL(LOGINSTATE_TLS_REQUESTED),
    KLABEL(LOGINSTATE_SASL_RUNNING),
    KLABEL(LOGINSTATE_BIND_REQUESTED),
    KLABEL(LOGINSTATE_SESSION_REQUESTED),
    KLABEL(LOGINSTATE_DONE),
    LASTLABEL};

// auth_needed_ starts true, so the first features lead to SASL; it is cleared after SASL success,
// so the restarted stream's features lead to binding.
XmppLoginTask::XmppLoginTask(XmppEngineImpl* engine)
    : engine_(engine),
      auth_needed_(true),
      state_(LOGINSTATE_INIT),
      element_(nullptr),
      is_start_(false) {}

XmppLoginTask::~XmppLoginTask() {}

// Clearing element_ afterwards keeps a pointer to the borrowed element from outliving the call. A
// null element, as from Connect, lets Advance run only the states that need no input.
void XmppLoginTask::IncomingStanza(const XmlElement* element, bool isStart) {
  element_ = element;
  is_start_ = isStart;
  Advance();
  element_ = nullptr;
  is_start_ = false;
}

// Hands out the current element at most once, so each stanza is consumed by exactly one state and
// a second wait in the same Advance call returns.
const XmlElement* XmppLoginTask::NextStanza() {
  const XmlElement* result = element_;
  element_ = nullptr;
  return result;
}

// Returns true while sign-in goes on and false once it is done or failed. Example without TLS: the
// first features run STARTED_XMPP, then AUTH_INIT sends the auth element, then SASL_RUNNING finds
// no more input and returns true.
bool XmppLoginTask::Advance() {
  for (;;) {
    const XmlElement* element = nullptr;

    LOG(LS_VERBOSE) << "XmppLoginTask::Advance - "
                    << talk_base::ErrorName(state_, LOGINTASK_STATES);

    switch (state_) {
      case LOGINSTATE_INIT: {
        engine_->RaiseReset();
        // Features from before a restart must not satisfy checks on the new stream.
        features_.reset();
        engine_->InternalSendStart(engine_->user_jid_.domain());
        state_ = LOGINSTATE_STREAMSTART_SENT;
        break;
      }

      case LOGINSTATE_STREAMSTART_SENT: {
        // The first element must be a stream start; a stanza here is a version error.
        if (!(element = NextStanza())) return true;
        if (!is_start_ || !HandleStartStream(element))
          return Failure(XmppEngine::ENGINE_ERROR_VERSION);
        state_ = LOGINSTATE_STARTED_XMPP;
        // Returns rather than continuing because the features arrive as a separate stanza in a
        // later call.
        return true;
      }

      case LOGINSTATE_STARTED_XMPP: {
        if (!(element = NextStanza())) return true;
        if (!HandleFeatures(element))
          return Failure(XmppEngine::ENGINE_ERROR_VERSION);

        bool tls_offered = GetFeature(QN_TLS_STARTTLS) != nullptr;
        // A required TLS option fails at once when the features do not offer STARTTLS.
        if (engine_->tls_option_ == TLS_OPTION_REQUIRED && !tls_offered)
          return Failure(XmppEngine::ENGINE_ERROR_TLS);

        if (engine_->tls_option_ != TLS_OPTION_NEVER && tls_offered) {
          // Asking for STARTTLS on a connection that cannot do TLS would
          // leave the server waiting for a handshake that never comes.
          if (engine_->CanStartTls()) {
            state_ = LOGINSTATE_TLS_INIT;
            continue;
          }
          // TLS offered but no TLS layer: fatal only when TLS is required; with WHEN_OFFERED,
          // sign-in goes on in clear text.
          if (engine_->tls_option_ == TLS_OPTION_REQUIRED)
            return Failure(XmppEngine::ENGINE_ERROR_TLS);
        }

        // Once SASL has succeeded, auth_needed_ is false, so the restarted stream goes straight to
        // binding.
        state_ = auth_needed_ ? LOGINSTATE_AUTH_INIT : LOGINSTATE_BIND_INIT;
        continue;
      }

      case LOGINSTATE_TLS_INIT: {
        // Checked again because this state is reached only from STARTED_XMPP and relies on the
        // features still being saved.
        if (!GetFeature(QN_TLS_STARTTLS))
          return Failure(XmppEngine::ENGINE_ERROR_TLS);
        XmlElement el(QN_TLS_STARTTLS, true);
        engine_->InternalSendStanza(&el);
        state_ = LOGINSTATE_TLS_REQUESTED;
        continue;
      }

      case LOGINSTATE_TLS_REQUESTED: {
        if (!(element = NextStanza())) return true;
        // Any answer other than proceed, such as a TLS failure element, ends sign-in with the TLS
        // error.
        if (element->Name() != QN_TLS_PROCEED)
          return Failure(XmppEngine::ENGINE_ERROR_TLS);
        // Never carry on in clear text after the server agreed to TLS.
        if (!engine_->StartTls(engine_->user_jid_.domain()))
          return Failure(XmppEngine::ENGINE_ERROR_TLS);
        // Lowered so that the restarted stream's features need not offer STARTTLS again; left at
        // REQUIRED, a restarted stream whose features do not offer it would fail the check above.
        engine_->tls_option_ = TLS_OPTION_WHEN_OFFERED;
        // Back to INIT to send a new stream header over the encrypted layer.
        state_ = LOGINSTATE_INIT;
        continue;
      }

      case LOGINSTATE_AUTH_INIT: {
        const XmlElement* pelSaslAuth = GetFeature(QN_SASL_MECHANISMS);
        if (!pelSaslAuth) return Failure(XmppEngine::ENGINE_ERROR_AUTH);

        // Mechanism names are collected in the server's order and passed to the engine together
        // with whether the connection is encrypted.
        std::vector<std::string> mechanisms;
        for (const XmlElement* pelMech =
                 pelSaslAuth->FirstNamed(QN_SASL_MECHANISM);
             pelMech; pelMech = pelMech->NextNamed(QN_SASL_MECHANISM)) {
          mechanisms.push_back(pelMech->BodyText());
        }

        std::string choice =
            engine_->ChooseBestSaslMechanism(mechanisms, engine_->IsEncrypted());
        // An empty choice means no offered mechanism is usable; the same auth error follows when
        // no mechanism object or no auth element can be made.
        if (choice.empty()) return Failure(XmppEngine::ENGINE_ERROR_AUTH);

        sasl_mechanism_.reset(engine_->GetSaslMechanism(choice));
        if (!sasl_mechanism_) return Failure(XmppEngine::ENGINE_ERROR_AUTH);

        std::unique_ptr<XmlElement> auth(sasl_mechanism_->StartSaslAuth());
        if (!auth) return Failure(XmppEngine::ENGINE_ERROR_AUTH);
        auth->SetAttr(QN_CLASSIC_ALLOW_NON_CLASSIC_ID_XMPP_LOGIN, "true");
        auth->SetAttr(QN_CLASSIC_AUTH_CLIENT_USES_FULL_BIND_RESULT, "true");
        engine_->InternalSendStanza(auth.get());
        state_ = LOGINSTATE_SASL_RUNNING;
        continue;
      }

      case LOGINSTATE_SASL_RUNNING: {
        if (!(element = NextStanza())) return true;
        if (element->Name().Namespace() != NS_SASL)
          return Failure(XmppEngine::ENGINE_ERROR_AUTH);
        // A challenge is answered and the state waits for the next SASL element; challenges may
        // repeat any number of times.
        if (element->Name() == QN_SASL_CHALLENGE) {
          std::unique_ptr<XmlElement> response(
              sasl_mechanism_->HandleSaslChallenge(element));
          if (!response) return Failure(XmppEngine::ENGINE_ERROR_AUTH);
          engine_->InternalSendStanza(response.get());
          state_ = LOGINSTATE_SASL_RUNNING;
          return true;
        }
        // Any other SASL element, such as failure, means the credentials were refused.
        if (element->Name() != QN_SASL_SUCCESS)
          return Failure(XmppEngine::ENGINE_ERROR_UNAUTHORIZED);

        // The stream restarts: the new features lead to binding.
        auth_needed_ = false;
        state_ = LOGINSTATE_INIT;
        continue;
      }

      case LOGINSTATE_BIND_INIT: {
        const XmlElement* pelBindFeature = GetFeature(QN_BIND_BIND);
        const XmlElement* pelSessionFeature = GetFeature(QN_SESSION_SESSION);
        // Both the bind and the session features are required; a missing one ends sign-in with the
        // bind error.
        if (!pelBindFeature || !pelSessionFeature)
          return Failure(XmppEngine::ENGINE_ERROR_BIND);

        XmlElement iq(QN_IQ);
        iq.AddAttr(QN_TYPE, "set");
        // The id is kept so that only the reply with this id is taken as the bind result.
        iq_id_ = engine_->NextId();
        iq.AddAttr(QN_ID, iq_id_);
        iq.AddElement(new XmlElement(QN_BIND_BIND, true));
        std::string requested = engine_->GetRequestedResource();
        // Without a requested resource the bind element stays empty.
        if (!requested.empty()) {
          iq.AddElement(new XmlElement(QN_BIND_RESOURCE), 1);
          iq.AddText(requested, 2);
        }
        engine_->InternalSendStanza(&iq);
        state_ = LOGINSTATE_BIND_REQUESTED;
        continue;
      }

      case LOGINSTATE_BIND_REQUESTED: {
        if (!(element = NextStanza())) return true;
        // A stanza that is not the reply to this request (another name or id, or a get or set
        // request) is consumed and ignored, and the task keeps waiting; it is neither queued nor
        // answered.
        if (element->Name() != QN_IQ || element->Attr(QN_ID) != iq_id_ ||
            element->Attr(QN_TYPE) == "get" || element->Attr(QN_TYPE) == "set")
          return true;
        // An error type, or a result whose first child is not a bind element, fails binding.
        if (element->Attr(QN_TYPE) != "result" || element->FirstElement() == nullptr ||
            element->FirstElement()->Name() != QN_BIND_BIND)
          return Failure(XmppEngine::ENGINE_ERROR_BIND);

        full_jid_ = Jid(element->FirstElement()->TextNamed(QN_BIND_JID));
        // A JID without a resource is rejected, as in the bare-JID test row.
        if (!full_jid_.IsFull()) return Failure(XmppEngine::ENGINE_ERROR_BIND);

        XmlElement iq(QN_IQ);
        iq.AddAttr(QN_TYPE, "set");
        // A fresh id, so a late reply to the bind request cannot pass as the session result.
        iq_id_ = engine_->NextId();
        iq.AddAttr(QN_ID, iq_id_);
        iq.AddElement(new XmlElement(QN_SESSION_SESSION, true));
        engine_->InternalSendStanza(&iq);
        state_ = LOGINSTATE_SESSION_REQUESTED;
        continue;
      }

      case LOGINSTATE_SESSION_REQUESTED: {
        if (!(element = NextStanza())) return true;
        if (element->Name() != QN_IQ || element->Attr(QN_ID) != iq_id_ ||
            element->Attr(QN_TYPE) == "get" || element->Attr(QN_TYPE) == "set")
          return true;
        if (element->Attr(QN_TYPE) != "result")
          return Failure(XmppEngine::ENGINE_ERROR_BIND);

        // The bound JID is reported before the held stanzas are written, and they are written in
        // the order they were queued.
        engine_->SignalBound(full_jid_);
        FlushQueuedStanzas();
        state_ = LOGINSTATE_DONE;
        return true;
      }

      case LOGINSTATE_DONE:
        // Once done, further calls do nothing and report false.
        return false;
    }
  }
}

// All four checks must pass. Example: a header with version 0.9 fails the version check, and one
// without an id fails the last check.
bool XmppLoginTask::HandleStartStream(const XmlElement* element) {
  if (element->Name() != QN_STREAM_STREAM) return false;
  if (element->Attr(QN_XMLNS) != "jabber:client") return false;
  if (element->Attr(QN_VERSION) != "1.0") return false;
  if (!element->HasAttr(QN_ID)) return false;
  return true;
}

bool XmppLoginTask::HandleFeatures(const XmlElement* element) {
  if (element->Name() != QN_STREAM_FEATURES) return false;
  // A copy is kept because the incoming element is only borrowed for one call, while later states
  // still read the features.
  features_.reset(new XmlElement(*element));
  return true;
}

const XmlElement* XmppLoginTask::GetFeature(const QName& name) {
  // Null before any features arrive and after each restart clears them.
  return features_ ? features_->FirstNamed(name) : nullptr;
}

// The subcode is always 0, which the unit test checks.
bool XmppLoginTask::Failure(XmppEngine::Error reason) {
  state_ = LOGINSTATE_DONE;
  engine_->SignalError(reason, 0);
  return false;
}

void XmppLoginTask::OutgoingStanza(const XmlElement* element) {
  // Copied because the caller's element is borrowed; the copies are written by FlushQueuedStanzas.
  queued_stanzas_.emplace_back(new XmlElement(*element));
}

void XmppLoginTask::FlushQueuedStanzas() {
  for (auto& stanza : queued_stanzas_) engine_->InternalSendStanza(stanza.get());
  queued_stanzas_.clear();
}

}  // namespace buzz
