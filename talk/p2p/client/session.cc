/*
 * Runs a signaling session that negotiates peer-to-peer transports over XMPP session stanzas.
 * BaseSession owns one TransportProxy per content name, each wrapping a P2PTransport, plus the
 * local and remote descriptions, and keeps a state machine whose changes are signalled at once and
 * then followed up through a message posted to the signaling thread. Session turns local calls
 * (Initiate, Accept, Reject, Terminate) and transport events into outgoing stanzas sent via
 * SignalOutgoingMessage. It parses incoming stanzas by action type, answering each with an
 * acknowledgement or an error. Candidates gathered before the initiate is answered are held and
 * flushed later, and terminal states end with the session manager destroying the session.
 */
#include "talk/p2p/client/session.h"

#include <memory>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/p2ptransport.h"
#include "talk/p2p/base/transportparser.h"
#include "talk/p2p/client/sessionclient.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/jid.h"

namespace cricket {

namespace {

// One empty transport info per content, in content order.
TransportInfos GetEmptyTransportInfos(const ContentInfos& contents) {
  TransportInfos tinfos;
  for (const ContentInfo& content : contents)
    tinfos.push_back(TransportInfo(content.name, NS_GINGLE_P2P, Candidates()));
  return tinfos;
}

}  // namespace

// Both strings must parse as valid JIDs and only the bare parts are compared, so "a@x/r1" and
// "a@x/r2" match while an invalid name on either side gives false; OnRedirectError uses this to
// limit redirect targets.
bool BareJidsEqual(const std::string& name1, const std::string& name2) {
  buzz::Jid jid1(name1);
  buzz::Jid jid2(name2);
  return jid1.IsValid() && jid2.IsValid() && jid1.BareEquals(jid2);
}

// ---------------------------------------------------------------- BaseSession

BaseSession::BaseSession(talk_base::Thread* signaling_thread,
                         talk_base::Thread* worker_thread, PortAllocator* port_allocator,
                         const std::string& sid, const std::string& content_type,
                         bool initiator)
    : state_(STATE_INIT),
      error_(ERROR_NONE),
      signaling_thread_(signaling_thread),
      worker_thread_(worker_thread),
      port_allocator_(port_allocator),
      sid_(sid),
      content_type_(content_type),
      transport_type_(NS_GINGLE_P2P),
      initiator_(initiator),
      local_description_(nullptr),
      remote_description_(nullptr),
      allow_local_ips_(false) {
  // Construction, like every state change below, must happen on the signaling thread; the
  // transport type is fixed to the P2P namespace, which CreateTransport asserts.
  ASSERT(signaling_thread->IsCurrent());
}

// Listeners see STATE_DEINIT before any transport is torn down; the assert catches a second
// teardown, and the session owns and deletes every proxy and both descriptions.
BaseSession::~BaseSession() {
  ASSERT(signaling_thread()->IsCurrent());
  ASSERT(state_ != STATE_DEINIT);
  LogState(state_, STATE_DEINIT);
  state_ = STATE_DEINIT;
  SignalState(this, state_);

  for (TransportMap::iterator iter = transports_.begin(); iter != transports_.end(); ++iter)
    delete iter->second;
  transports_.clear();
  delete remote_description_;
  delete local_description_;
}

// Takes ownership of desc and deletes the previous one; passing the pointer already held is a
// no-op, so the installed object is never deleted, and null simply clears it.
bool BaseSession::set_local_description(const SessionDescription* desc) {
  if (desc != local_description_) {
    delete local_description_;
    local_description_ = desc;
  }
  return true;
}

// Same ownership rule as the local setter: the old remote description is deleted unless the same
// pointer is passed back in.
bool BaseSession::set_remote_description(SessionDescription* desc) {
  if (desc != remote_description_) {
    delete remote_description_;
    remote_description_ = desc;
  }
  return true;
}

// The proxy for the content is created on first use, so channels can be requested before any offer
// or answer exists.
TransportChannel* BaseSession::CreateChannel(const std::string& content_name,
                                             const std::string& channel_name) {
  TransportProxy* transproxy = GetOrCreateTransportProxy(content_name);
  return transproxy->CreateChannel(channel_name, content_type_);
}

// Lookup only: an unknown content or channel yields null and nothing is created.
TransportChannel* BaseSession::GetChannel(const std::string& content_name,
                                          const std::string& channel_name) {
  TransportProxy* transproxy = GetTransportProxy(content_name);
  return transproxy ? transproxy->GetChannel(channel_name) : nullptr;
}

// An unknown content trips the assert in debug builds and is otherwise ignored.
void BaseSession::DestroyChannel(const std::string& content_name,
                                 const std::string& channel_name) {
  TransportProxy* transproxy = GetTransportProxy(content_name);
  ASSERT(transproxy != NULL);
  if (transproxy)
    transproxy->DestroyChannel(channel_name);
}

Transport* BaseSession::GetTransport(const std::string& content_name) {
  TransportProxy* transproxy = GetTransportProxy(content_name);
  return transproxy ? transproxy->impl() : nullptr;
}

// Returns the proxy registered for the content name, or null if the session has none.
TransportProxy* BaseSession::GetTransportProxy(const std::string& content_name) {
  TransportMap::iterator iter = transports_.find(content_name);
  return (iter != transports_.end()) ? iter->second : nullptr;
}

// Linear search by the wrapped transport pointer, used to map a transport's signals back to its
// proxy; null when this session does not own the transport.
TransportProxy* BaseSession::GetTransportProxy(const Transport* transport) {
  for (TransportMap::iterator iter = transports_.begin(); iter != transports_.end(); ++iter) {
    if (iter->second->impl() == transport)
      return iter->second;
  }
  return nullptr;
}

TransportProxy* BaseSession::GetFirstTransportProxy() {
  return transports_.empty() ? nullptr : transports_.begin()->second;
}

// Only the P2P namespace is supported; the new transport is handed to a TransportWrapper in
// GetOrCreateTransportProxy.
Transport* BaseSession::CreateTransport() {
  ASSERT(transport_type_ == NS_GINGLE_P2P);
  return new P2PTransport(signaling_thread(), worker_thread(), port_allocator());
}

// Idempotent per content name: a second call for the same name returns the existing proxy.
TransportProxy* BaseSession::GetOrCreateTransportProxy(const std::string& content_name) {
  TransportProxy* transproxy = GetTransportProxy(content_name);
  if (transproxy)
    return transproxy;

  // A new transport inherits the session id and the current local-IP setting, and all its signals
  // are routed to this session's handlers.
  Transport* transport = CreateTransport();
  transport->set_sid(sid_);
  transport->set_allow_local_ips(allow_local_ips_);
  transport->SignalConnecting.connect(this, &BaseSession::OnTransportConnecting);
  transport->SignalWritableState.connect(this, &BaseSession::OnTransportWritable);
  transport->SignalRequestSignaling.connect(this, &BaseSession::OnTransportRequestSignaling);
  transport->SignalCandidatesReady.connect(this, &BaseSession::OnTransportCandidatesReady);
  transport->SignalTransportError.connect(this, &BaseSession::OnTransportSendError);
  transport->SignalChannelGone.connect(this, &BaseSession::OnTransportChannelGone);

  // The proxy goes into transports_ and is deleted only by the destructor.
  transproxy = new TransportProxy(sid_, content_name, new TransportWrapper(transport));
  transports_[content_name] = transproxy;
  return transproxy;
}

// Every entry must use this session's transport type; the first mismatch stops with an error, but
// proxies made for earlier entries stay, e.g. [audio P2P, video other] leaves an audio proxy and
// returns false.
bool BaseSession::CreateTransportProxies(const TransportInfos& tinfos, SessionError* error) {
  for (const TransportInfo& tinfo : tinfos) {
    if (tinfo.transport_type != transport_type_) {
      error->SetText("No supported transport in offer.");
      return false;
    }
    GetOrCreateTransportProxy(tinfo.content_name);
  }
  return true;
}

// Lets every proxy start connecting its channels before negotiation completes; Initiate calls this
// right after the offer is sent.
void BaseSession::SpeculativelyConnectAllTransportChannels() {
  for (TransportMap::iterator iter = transports_.begin(); iter != transports_.end(); ++iter)
    iter->second->SpeculativelyConnectChannels();
}

// Stored so transports created later pick up the setting, and pushed to every existing transport
// now.
void BaseSession::set_allow_local_ips(bool allow) {
  allow_local_ips_ = allow;
  for (TransportMap::iterator iter = transports_.begin(); iter != transports_.end(); ++iter)
    iter->second->impl()->set_allow_local_ips(allow);
}

void BaseSession::OnSignalingReady() {
  ASSERT(signaling_thread()->IsCurrent());
  for (TransportMap::iterator iter = transports_.begin(); iter != transports_.end(); ++iter)
    iter->second->impl()->OnSignalingReady();
}

// Bundling needs both descriptions present and both declaring a BUNDLE group.
bool BaseSession::ContentsGrouped() {
  return local_description_ && remote_description_ &&
         local_description_->HasGroup(GROUP_TYPE_BUNDLE) &&
         remote_description_->HasGroup(GROUP_TYPE_BUNDLE);
}

// Returns true in every case: ungrouped contents or an empty group just leave muxing off. The
// first content named in the local BUNDLE group becomes the transport the others share.
bool BaseSession::MaybeEnableMuxingSupport() {
  if (!ContentsGrouped()) {
    LOG(LS_INFO) << "Contents are not grouped together cannot be muxed";
    return true;
  }
  const ContentGroup* muxed_group = local_description_->GetGroupByName(GROUP_TYPE_BUNDLE);
  const std::string* content_name = muxed_group->FirstContentName();
  if (!content_name)
    return true;
  const ContentInfo* content = local_description_->GetContentByName(*content_name);
  ASSERT(content != NULL);
  SetSelectedProxy(*content_name, muxed_group);
  return true;
}

// For group {audio, video} with audio first, video's proxy calls SetupMux onto audio's; proxies
// for contents outside the group are untouched, and a missing selected proxy means nothing
// happens.
void BaseSession::SetSelectedProxy(const std::string& content_name,
                                   const ContentGroup* muxed_group) {
  TransportProxy* selected_proxy = GetTransportProxy(content_name);
  if (!selected_proxy)
    return;
  ASSERT(selected_proxy->negotiated());
  for (TransportMap::iterator iter = transports_.begin(); iter != transports_.end(); ++iter) {
    if (iter->second != selected_proxy && muxed_group->HasContentName(iter->first))
      iter->second->SetupMux(selected_proxy);
  }
}

// Readable names for logging; values outside the list fall through to a numeric form, e.g. 42
// becomes "STATE_42".
std::string BaseSession::StateToString(State state) {
  switch (state) {
    case STATE_INIT: return "STATE_INIT";
    case STATE_SENTINITIATE: return "STATE_SENTINITIATE";
    case STATE_RECEIVEDINITIATE: return "STATE_RECEIVEDINITIATE";
    case STATE_SENTACCEPT: return "STATE_SENTACCEPT";
    case STATE_RECEIVEDACCEPT: return "STATE_RECEIVEDACCEPT";
    case STATE_SENTMODIFY: return "STATE_SENTMODIFY";
    case STATE_RECEIVEDMODIFY: return "STATE_RECEIVEDMODIFY";
    case STATE_SENTREJECT: return "STATE_SENTREJECT";
    case STATE_RECEIVEDREJECT: return "STATE_RECEIVEDREJECT";
    case STATE_SENTREDIRECT: return "STATE_SENTREDIRECT";
    case STATE_SENTTERMINATE: return "STATE_SENTTERMINATE";
    case STATE_RECEIVEDTERMINATE: return "STATE_RECEIVEDTERMINATE";
    case STATE_INPROGRESS: return "STATE_INPROGRESS";
    case STATE_DEINIT: return "STATE_DEINIT";
  }
  return "STATE_" + std::to_string(static_cast<int>(state));
}

void BaseSession::LogState(State old_state, State new_state) {
  LOG(LS_INFO) << "Session:" << id() << " Old state:" << StateToString(old_state)
               << " New state:" << StateToString(new_state) << " Type:" << content_type()
               << " Transport:" << transport_type();
}

// Re-setting the current state does nothing, so listeners and the follow-up message fire only on
// real transitions. Listeners are told synchronously, while MSG_SESSION_STATE is queued so
// follow-up work runs after the current call returns.
void BaseSession::SetState(State state) {
  ASSERT(signaling_thread_->IsCurrent());
  if (state == state_)
    return;
  LogState(state_, state);
  state_ = state;
  SignalState(this, state_);
  signaling_thread_->Post(this, MSG_SESSION_STATE);
}

// Only changes are reported; setting the error already held is silent.
void BaseSession::SetError(Error error) {
  ASSERT(signaling_thread_->IsCurrent());
  if (error != error_) {
    error_ = error;
    SignalError(this, error);
  }
}

// The message data is freed before dispatch. The state follow-up moves an accepted session to
// STATE_INPROGRESS; that SetState posts another state message, which then finds STATE_INPROGRESS
// and does nothing.
void BaseSession::OnMessage(talk_base::Message* pmsg) {
  delete pmsg->pdata;
  switch (pmsg->message_id) {
    case MSG_SESSION_TIMEOUT:
      SetError(ERROR_TIMEOUT);
      break;
    case MSG_SESSION_STATE:
      if (state_ == STATE_SENTACCEPT || state_ == STATE_RECEIVEDACCEPT)
        SetState(STATE_INPROGRESS);
      break;
  }
}

// -------------------------------------------------------------------- Session

Session::Session(SessionManager* session_manager, const std::string& local_name,
                 const std::string& initiator_name, const std::string& sid,
                 const std::string& content_type, SessionClient* client)
    : BaseSession(session_manager->signaling_thread(), session_manager->worker_thread(),
                  session_manager->port_allocator(), sid, content_type,
                  initiator_name == local_name),
      session_manager_(session_manager),
      initiate_acked_(false),
      local_name_(local_name),
      initiator_name_(initiator_name),
      client_(client),
      transport_parser_(new P2PTransportParser()),
      current_protocol_(SIGNALING_HYBRID) {
  // The session is the initiator only when the initiator name equals the local name exactly; the
  // protocol stays hybrid until the peer's first message picks one.
  ASSERT(client != NULL);
}

// Frees the parser and the owned reject and terminate elements; transports and descriptions are
// freed by the base destructor afterwards.
Session::~Session() {
  transport_parser_.reset();
  for (buzz::XmlElement* elem : reject_info_)
    delete elem;
  reject_info_.clear();
  for (buzz::XmlElement* elem : terminate_info_)
    delete elem;
  terminate_info_.clear();
}

// One content parser, the client, keyed by the session's content type.
ContentParserMap Session::GetContentParsers() {
  ContentParserMap parsers;
  parsers[content_type()] = client_;
  return parsers;
}

// One transport parser keyed by the session's transport type.
TransportParserMap Session::GetTransportParsers() {
  TransportParserMap parsers;
  parsers[transport_type()] = transport_parser_.get();
  return parsers;
}

// Allowed only from STATE_INIT with a non-null description. The description is owned by the
// session from here on, even if a later step fails. Proxies are built from one empty transport
// info per content, then the offer is sent, and only then do the state change and speculative
// connecting happen.
bool Session::Initiate(const std::string& to, const SessionDescription* sdesc) {
  ASSERT(signaling_thread()->IsCurrent());
  if (!sdesc || state() != STATE_INIT)
    return false;

  set_remote_name(to);
  set_local_description(sdesc);
  SessionError error;
  if (!CreateTransportProxies(GetEmptyTransportInfos(sdesc->contents()), &error)) {
    LOG(LS_ERROR) << "Could not create transports: " << error.text;
    return false;
  }
  if (!SendInitiateMessage(sdesc, &error)) {
    LOG(LS_ERROR) << "Could not send initiate message: " << error.text;
    return false;
  }
  SetState(STATE_SENTINITIATE);
  SpeculativelyConnectAllTransportChannels();
  return true;
}

// Allowed only after receiving an initiate. Muxing is set up after the accept is sent, because
// both descriptions now exist; the posted state message later moves the session to
// STATE_INPROGRESS.
bool Session::Accept(const SessionDescription* sdesc) {
  ASSERT(signaling_thread()->IsCurrent());
  if (!sdesc || state() != STATE_RECEIVEDINITIATE)
    return false;

  set_local_description(sdesc);
  SessionError error;
  if (!SendAcceptMessage(sdesc, &error)) {
    LOG(LS_ERROR) << "Could not send accept message: " << error.text;
    return false;
  }
  MaybeEnableMuxingSupport();
  SetState(STATE_SENTACCEPT);
  return true;
}

// Allowed only while an incoming initiate or modify is pending; entering STATE_SENTREJECT makes
// the posted follow-up call Terminate.
bool Session::Reject(const std::string& reason) {
  ASSERT(signaling_thread()->IsCurrent());
  if (state() != STATE_RECEIVEDINITIATE && state() != STATE_RECEIVEDMODIFY)
    return false;
  SessionError error;
  if (!SendRejectMessage(reason, &error)) {
    LOG(LS_ERROR) << "Could not send reject message: " << error.text;
    return false;
  }
  SetState(STATE_SENTREJECT);
  return true;
}

// A session already terminating returns false. When sending the terminate fails, the state is left
// unchanged; otherwise STATE_SENTTERMINATE's follow-up destroys the session.
bool Session::TerminateWithReason(const std::string& reason) {
  ASSERT(signaling_thread()->IsCurrent());
  switch (state()) {
    case STATE_SENTTERMINATE:
    case STATE_RECEIVEDTERMINATE:
      return false;
    case STATE_SENTREJECT:
    case STATE_RECEIVEDREJECT:
      // A reject already ended the exchange: no terminate goes out.
      break;
    default: {
      SessionError error;
      if (!SendTerminateMessage(reason, &error)) {
        LOG(LS_ERROR) << "Could not send terminate message: " << error.text;
        return false;
      }
      break;
    }
  }
  SetState(STATE_SENTTERMINATE);
  return true;
}

bool Session::Terminate() {
  return TerminateWithReason(STR_TERMINATE_SUCCESS);
}

// Returns true in every case, whatever SendMessage reports.
bool Session::SendInfoMessage(const XmlElements& elems) {
  ASSERT(signaling_thread()->IsCurrent());
  SessionError error;
  SendMessage(ACTION_TYPE_INFO, elems, &error);
  return true;
}

// The transport-accept action carries a single empty P2P transport element.
void Session::TransportAccept() {
  XmlElements elems(1, new buzz::XmlElement(QN_GINGLE_P2P_TRANSPORT, true));
  SessionError error;
  SendMessage(ACTION_TYPE_TRANSPORT_ACCEPT, elems, &error);
}

// Unlike the base, any non-none error is posted each time it is set, even when unchanged, and
// OnMessage turns it into termination with the error reason.
void Session::SetError(Error error) {
  BaseSession::SetError(error);
  if (error != ERROR_NONE)
    signaling_thread()->Post(this, MSG_SESSION_ERROR);
}

void Session::OnTransportRequestSignaling(Transport* /*transport*/) {
  ASSERT(signaling_thread()->IsCurrent());
  SignalRequestSignaling(this);
}

void Session::OnTransportConnecting(Transport* transport) {
  // A transport that starts connecting arms the writable watch.
  OnTransportWritable(transport);
}

// One timeout per session: any pending timer is cleared and re-armed only while this transport has
// channels that are not writable, e.g. session_timeout() of 30 gives 30000 ms. When it fires,
// ERROR_TIMEOUT leads to termination.
void Session::OnTransportWritable(Transport* transport) {
  ASSERT(signaling_thread()->IsCurrent());
  signaling_thread()->Clear(this, MSG_SESSION_TIMEOUT);
  if (transport->HasChannels() && !transport->writable()) {
    signaling_thread()->PostDelayed(session_manager_->session_timeout() * 1000, this,
                                    MSG_SESSION_TIMEOUT);
  }
}

// Candidates from a transport this session does not own are dropped.
void Session::OnTransportCandidatesReady(Transport* transport, const Candidates& candidates) {
  ASSERT(signaling_thread()->IsCurrent());
  TransportProxy* transproxy = GetTransportProxy(transport);
  if (!transproxy)
    return;
  if (initiator() && !initiate_acked_) {
    // Held until the peer has answered the initiate.
    transproxy->AddUnsentCandidates(candidates);
    return;
  }
  // Before negotiation, candidates are also recorded as sent so a redirect can resend them; a
  // failed send is only logged.
  if (!transproxy->negotiated())
    transproxy->AddSentCandidates(candidates);
  SessionError error;
  if (!SendTransportInfoMessage(transproxy, candidates, &error))
    LOG(LS_ERROR) << "Could not send transport info message: " << error.text;
}

// Transport errors are forwarded unchanged to session listeners.
void Session::OnTransportSendError(Transport* /*transport*/, const buzz::XmlElement* stanza,
                                   const buzz::QName& name, const std::string& type,
                                   const std::string& text,
                                   const buzz::XmlElement* extra_info) {
  ASSERT(signaling_thread()->IsCurrent());
  SignalErrorMessage(this, stanza, name, type, text, extra_info);
}

// Relays a vanished channel's name to session listeners.
void Session::OnTransportChannelGone(Transport* /*transport*/, const std::string& name) {
  ASSERT(signaling_thread()->IsCurrent());
  SignalChannelGone(this, name);
}

void Session::OnMessage(talk_base::Message* pmsg) {
  // The state when the message is handled decides the follow-up.
  const State orig_state = state();
  // The base handler may move an accepted session to STATE_INPROGRESS, which is why the switch
  // below looks at the earlier state.
  BaseSession::OnMessage(pmsg);
  switch (pmsg->message_id) {
    case MSG_SESSION_ERROR:
      TerminateWithReason(STR_TERMINATE_ERROR);
      break;
    case MSG_SESSION_STATE:
      switch (orig_state) {
        case STATE_SENTREJECT:
        case STATE_RECEIVEDREJECT:
          // Terminate sends nothing after a reject but sets STATE_SENTTERMINATE, whose own
          // follow-up message then destroys the session.
          Terminate();
          break;
        case STATE_SENTTERMINATE:
        case STATE_RECEIVEDTERMINATE:
          // Deletes this session: nothing may touch it afterwards.
          session_manager_->DestroySession(this);
          break;
        default:
          break;
      }
      break;
  }
}

// ------------------------------------------------------------- sending

bool Session::SendInitiateMessage(const SessionDescription* sdesc, SessionError* error) {
  // The initiate carries contents, groups and an empty transport info per content; candidates
  // follow later in transport-info messages.
  SessionInitiate init;
  init.contents = sdesc->contents();
  init.transports = GetEmptyTransportInfos(init.contents);
  init.groups = sdesc->groups();
  return SendMessage(ACTION_TYPE_INITIATE, init, error);
}

// The accept is written in the current protocol only, then sent through the element overload.
bool Session::SendAcceptMessage(const SessionDescription* sdesc, SessionError* error) {
  XmlElements elems;
  if (!WriteSessionAccept(current_protocol_, sdesc->contents(),
                          GetEmptyTransportInfos(sdesc->contents()), GetContentParsers(),
                          GetTransportParsers(), sdesc->groups(), &elems, error))
    return false;
  return SendMessage(ACTION_TYPE_ACCEPT, elems, error);
}

// Reject and terminate share the SessionTerminate payload; only the action type differs.
bool Session::SendRejectMessage(const std::string& reason, SessionError* error) {
  return SendMessage(ACTION_TYPE_REJECT, SessionTerminate(reason), error);
}

bool Session::SendTerminateMessage(const std::string& reason, SessionError* error) {
  return SendMessage(ACTION_TYPE_TERMINATE, SessionTerminate(reason), error);
}

bool Session::SendTransportInfoMessage(const TransportInfo& tinfo, SessionError* error) {
  return SendMessage(ACTION_TYPE_TRANSPORT_INFO, tinfo, error);
}

// Wraps the candidates in a transport info tagged with the proxy's content name and transport
// type.
bool Session::SendTransportInfoMessage(const TransportProxy* transproxy,
                                       const Candidates& candidates, SessionError* error) {
  return SendTransportInfoMessage(
      TransportInfo(transproxy->content_name(), transproxy->type(), candidates), error);
}

// Flushes held candidates proxy by proxy, clearing each list once sent; the first failure stops,
// leaving that proxy's and later proxies' candidates held.
bool Session::SendAllUnsentTransportInfoMessages(SessionError* error) {
  for (TransportMap::const_iterator iter = transport_proxies().begin();
       iter != transport_proxies().end(); ++iter) {
    TransportProxy* transproxy = iter->second;
    if (!transproxy->unsent_candidates().empty()) {
      if (!SendTransportInfoMessage(transproxy, transproxy->unsent_candidates(), error)) {
        LOG(LS_ERROR) << "Could not send unsent transport info messages: " << error->text;
        return false;
      }
      transproxy->ClearUnsentCandidates();
    }
  }
  return true;
}

// Resends recorded candidates after a redirect, clearing each list once resent; stops at the first
// failure like the unsent flush.
bool Session::ResendAllTransportInfoMessages(SessionError* error) {
  for (TransportMap::const_iterator iter = transport_proxies().begin();
       iter != transport_proxies().end(); ++iter) {
    TransportProxy* transproxy = iter->second;
    if (!transproxy->sent_candidates().empty()) {
      if (!SendTransportInfoMessage(transproxy, transproxy->sent_candidates(), error)) {
        LOG(LS_ERROR) << "Could not resend transport info messages: " << error->text;
        return false;
      }
      transproxy->ClearSentCandidates();
    }
  }
  return true;
}

// Writes in current_protocol_ only, with no dual hybrid form. The stanza is deleted on return, so
// listeners must copy it to keep it.
bool Session::SendMessage(ActionType type, const XmlElements& action_elems,
                          SessionError* /*error*/) {
  std::unique_ptr<buzz::XmlElement> stanza(new buzz::XmlElement(buzz::QN_IQ));
  SessionMessage msg(current_protocol_, type, id(), initiator_name());
  msg.to = remote_name();
  WriteSessionMessage(msg, action_elems, stanza.get());
  SignalOutgoingMessage(this, stanza.get());
  return true;
}

// The stanza is emitted only if writing the action succeeded.
template <typename Action>
bool Session::SendMessage(ActionType type, const Action& action, SessionError* error) {
  std::unique_ptr<buzz::XmlElement> stanza(new buzz::XmlElement(buzz::QN_IQ));
  if (!WriteActionMessage(type, action, stanza.get(), error))
    return false;
  SignalOutgoingMessage(this, stanza.get());
  return true;
}

// In hybrid mode both the Jingle and the Gingle forms go into one stanza, Jingle first, and either
// failing aborts; once the peer fixes the protocol, one form is written.
template <typename Action>
bool Session::WriteActionMessage(ActionType type, const Action& action,
                                 buzz::XmlElement* stanza, WriteError* error) {
  if (current_protocol_ == SIGNALING_HYBRID) {
    if (!WriteActionMessage(SIGNALING_JINGLE, type, action, stanza, error))
      return false;
    if (!WriteActionMessage(SIGNALING_GINGLE, type, action, stanza, error))
      return false;
  } else {
    if (!WriteActionMessage(current_protocol_, type, action, stanza, error))
      return false;
  }
  return true;
}

// Builds the action elements, then wraps them in a session message carrying the session id, the
// initiator name and the remote address.
template <typename Action>
bool Session::WriteActionMessage(SignalingProtocol protocol, ActionType type,
                                 const Action& action, buzz::XmlElement* stanza,
                                 WriteError* error) {
  XmlElements action_elems;
  if (!WriteSessionAction(protocol, action, &action_elems, error))
    return false;
  SessionMessage msg(protocol, type, id(), initiator_name());
  msg.to = remote_name();
  WriteSessionMessage(msg, action_elems, stanza);
  return true;
}

// Initiate-like content messages are written with this session's single content and transport
// parsers.
bool Session::WriteSessionAction(SignalingProtocol protocol, const ContentMessage& msg,
                                 XmlElements* elems, WriteError* error) {
  return WriteSessionInitiate(protocol, msg.contents, msg.transports, GetContentParsers(),
                              GetTransportParsers(), msg.groups, elems, error);
}

// Writing a terminate cannot fail here.
bool Session::WriteSessionAction(SignalingProtocol protocol, const SessionTerminate& term,
                                 XmlElements* elems, WriteError* /*error*/) {
  WriteSessionTerminate(protocol, term, elems);
  return true;
}

// A single transport info is written as a one-element list.
bool Session::WriteSessionAction(SignalingProtocol protocol, const TransportInfo& tinfo,
                                 XmlElements* elems, WriteError* error) {
  return WriteTransportInfos(protocol, TransportInfos(1, tinfo), GetTransportParsers(), elems,
                             error);
}

// The acknowledgement is an IQ result to the remote party echoing the original stanza's id.
void Session::SendAcknowledgementMessage(const buzz::XmlElement* stanza) {
  std::unique_ptr<buzz::XmlElement> ack(new buzz::XmlElement(buzz::QN_IQ));
  ack->SetAttr(buzz::QN_TO, remote_name());
  ack->SetAttr(buzz::QN_ID, stanza->Attr(buzz::QN_ID));
  ack->SetAttr(buzz::QN_TYPE, buzz::STR_RESULT);
  SignalOutgoingMessage(this, ack.get());
}

// ------------------------------------------------------------- receiving

void Session::OnIncomingMessage(const SessionMessage& msg) {
  ASSERT(signaling_thread()->IsCurrent());
  ASSERT(state() == STATE_INIT || msg.from == remote_name());

  // The first incoming message settles a hybrid session: Gingle stays Gingle and anything else
  // becomes Jingle; a settled protocol is never reset.
  if (current_protocol_ == SIGNALING_HYBRID) {
    current_protocol_ =
        msg.protocol == SIGNALING_GINGLE ? SIGNALING_GINGLE : SIGNALING_JINGLE;
  }

  bool valid = false;
  MessageError error;
  switch (msg.action_type) {
    case ACTION_TYPE_INITIATE:
      valid = OnInitiateMessage(msg, &error);
      break;
    case ACTION_TYPE_INFO:
      valid = OnInfoMessage(msg);
      break;
    case ACTION_TYPE_ACCEPT:
      valid = OnAcceptMessage(msg, &error);
      break;
    case ACTION_TYPE_REJECT:
      valid = OnRejectMessage(msg, &error);
      break;
    case ACTION_TYPE_TERMINATE:
      valid = OnTerminateMessage(msg, &error);
      break;
    case ACTION_TYPE_TRANSPORT_INFO:
      valid = OnTransportInfoMessage(msg, &error);
      break;
    case ACTION_TYPE_TRANSPORT_ACCEPT:
      valid = OnTransportAcceptMessage(msg, &error);
      break;
    case ACTION_TYPE_DESCRIPTION_INFO:
      valid = OnDescriptionInfoMessage(msg, &error);
      break;
    default:
      valid = BadMessage(buzz::QN_STANZA_BAD_REQUEST, "unknown session message type", &error);
  }

  // Valid messages get a result; invalid ones get an error stanza of type "modify" carrying the
  // handler's condition and text.
  if (valid) {
    SendAcknowledgementMessage(msg.stanza);
  } else {
    SignalErrorMessage(this, msg.stanza, error.type, "modify", error.text, nullptr);
  }
}

void Session::OnIncomingResponse(const buzz::XmlElement* /*orig_stanza*/,
                                 const buzz::XmlElement* /*response_stanza*/,
                                 const SessionMessage& msg) {
  ASSERT(signaling_thread()->IsCurrent());
  // Only the answer to the initiate matters here; other responses are ignored.
  if (msg.action_type == ACTION_TYPE_INITIATE)
    OnInitiateAcked();
}

void Session::OnInitiateAcked() {
  // The guard makes the flush happen once, whether the initiate is answered by an IQ result or by
  // the accept; a send failure is only logged.
  if (initiate_acked_)
    return;
  initiate_acked_ = true;
  SessionError error;
  SendAllUnsentTransportInfoMessages(&error);
}

void Session::OnFailedSend(const buzz::XmlElement* orig_stanza,
                           const buzz::XmlElement* error_stanza) {
  ASSERT(signaling_thread()->IsCurrent());

  SessionMessage msg;
  ParseError parse_error;
  // An original stanza that cannot be parsed is logged and otherwise ignored.
  if (!ParseSessionMessage(orig_stanza, &msg, &parse_error)) {
    LOG(LS_ERROR) << "Error parsing failed send: " << parse_error.text << ":"
                  << static_cast<const void*>(orig_stanza);
    return;
  }

  SessionRedirect redirect;
  // A redirect is handled on its own; failing to follow it sets ERROR_RESPONSE, which terminates
  // the session.
  if (FindSessionRedirect(error_stanza, &redirect)) {
    SessionError error;
    if (!OnRedirectError(redirect, &error)) {
      LOG(LS_ERROR) << "Failed to redirect: " << error.text;
      SetError(ERROR_RESPONSE);
    }
    return;
  }

  std::string error_type = "cancel";
  const buzz::XmlElement* error = error_stanza->FirstNamed(buzz::QN_ERROR);
  // Without an <error/> child the failure is ignored and the default type is never used.
  if (!error) {
    LOG(LS_ERROR) << "Session error without <error/> element, ignoring";
    return;
  }
  error_type = error->Attr(buzz::QN_TYPE);
  LOG(LS_ERROR) << "Session error:\n" << error->Str() << "\n"
                << "in response to:\n" << orig_stanza->Str();

  if (msg.action_type == ACTION_TYPE_TRANSPORT_INFO) {
    // A failed candidates message never ends the session.
    TransportProxy* transproxy = GetFirstTransportProxy();
    // Each error child whose namespace matches the first proxy's transport type is handed to that
    // transport.
    for (const buzz::XmlElement* elem = error->FirstElement(); elem;
         elem = elem->NextElement()) {
      if (transproxy && transproxy->type() == elem->Name().Namespace())
        transproxy->impl()->OnTransportError(elem);
    }
  } else if (error_type != "continue" && error_type != "wait") {
    SetError(ERROR_RESPONSE);
  }
}

// A state mismatch is reported to the sender as a not-allowed stanza error.
bool Session::CheckState(State expected, MessageError* error) {
  if (state() != expected) {
    return BadMessage(buzz::QN_STANZA_NOT_ALLOWED, "message not allowed in current state",
                      error);
  }
  return true;
}

bool Session::OnInitiateMessage(const SessionMessage& msg, MessageError* error) {
  // Only a fresh session can take an initiate; a transport type mismatch is answered as
  // not-acceptable.
  if (!CheckState(STATE_INIT, error))
    return false;

  SessionInitiate init;
  if (!ParseSessionInitiate(msg.protocol, msg.action_element, GetContentParsers(),
                            GetTransportParsers(), &init, error))
    return false;

  SessionError session_error;
  if (!CreateTransportProxies(init.transports, &session_error)) {
    return BadMessage(buzz::QN_STANZA_NOT_ACCEPTABLE, session_error.text, error);
  }

  // The remote party becomes whoever sent the offer, and SetState notifies listeners
  // synchronously, so they may reject from inside it.
  set_remote_name(msg.from);
  set_remote_description(new SessionDescription(init.ClearContents(), init.groups));
  SetState(STATE_RECEIVEDINITIATE);

  // A listener that rejected the offer has no use for its candidates.
  if (state() == STATE_SENTREJECT)
    return true;
  // Candidates in the offer are delivered only after proxies and state are in place.
  return OnRemoteCandidates(init.transports, error);
}

bool Session::OnAcceptMessage(const SessionMessage& msg, MessageError* error) {
  // Only an outstanding initiate can be accepted or rejected.
  if (!CheckState(STATE_SENTINITIATE, error))
    return false;

  SessionAccept accept;
  if (!ParseSessionAccept(msg.protocol, msg.action_element, GetContentParsers(),
                          GetTransportParsers(), &accept, error))
    return false;

  // The accept also counts as an answer to the initiate, flushing held candidates; muxing waits
  // until the remote description is set, since ContentsGrouped needs both.
  OnInitiateAcked();
  set_remote_description(new SessionDescription(accept.ClearContents(), accept.groups));
  MaybeEnableMuxingSupport();
  SetState(STATE_RECEIVEDACCEPT);

  if (state() == STATE_SENTREJECT)
    return true;
  return OnRemoteCandidates(accept.transports, error);
}

bool Session::OnRejectMessage(const SessionMessage& msg, MessageError* error) {
  if (!CheckState(STATE_SENTINITIATE, error))
    return false;
  // The reject's child elements replace any earlier reject info; an empty reject keeps the old
  // ones.
  std::vector<buzz::XmlElement*> elems = CopyOfXmlChildren(msg.action_element);
  if (!elems.empty())
    SetRejectInfo(elems);
  SetState(STATE_RECEIVEDREJECT);
  return true;
}

// Always valid; listeners get the raw action element.
bool Session::OnInfoMessage(const SessionMessage& msg) {
  SignalInfoMessage(this, msg.action_element);
  return true;
}

// Accepted in every state and even when parsing fails; the child elements replace earlier
// terminate info when present.
bool Session::OnTerminateMessage(const SessionMessage& msg, MessageError* error) {
  SessionTerminate term;
  ParseSessionTerminate(msg.protocol, msg.action_element, &term, error);

  std::vector<buzz::XmlElement*> elems = CopyOfXmlChildren(msg.action_element);
  if (!elems.empty())
    SetTerminateInfo(elems);

  SignalReceivedTerminateReason(this, term.reason);
  if (!term.reason_detail.empty())
    LOG(LS_VERBOSE) << "Received error on call: " << term.reason_detail;

  SetState(STATE_RECEIVEDTERMINATE);
  return true;
}

bool Session::OnTransportInfoMessage(const SessionMessage& msg, MessageError* error) {
  // Candidates before the offer exists have no contents to belong to.
  const SessionDescription* description = initiator_description();
  if (!description) {
    return BadMessage(buzz::QN_STANZA_NOT_ALLOWED, "message not allowed in current state",
                      error);
  }
  TransportInfos tinfos;
  // Candidates are parsed against the contents of that description.
  if (!ParseTransportInfos(msg.protocol, msg.action_element, description->contents(),
                           GetTransportParsers(), &tinfos, error))
    return false;
  return OnRemoteCandidates(tinfos, error);
}

// Acknowledged with no further action.
bool Session::OnTransportAcceptMessage(const SessionMessage& /*msg*/,
                                       MessageError* /*error*/) {
  return true;
}

bool Session::OnDescriptionInfoMessage(const SessionMessage& msg, MessageError* error) {
  // Description updates are only taken while the session is in progress.
  if (!CheckState(STATE_INPROGRESS, error))
    return false;
  DescriptionInfo description_info;
  if (!ParseDescriptionInfo(msg.protocol, msg.action_element, GetContentParsers(),
                            GetTransportParsers(), &description_info, error))
    return false;
  ContentInfos contents = description_info.ClearContents();
  SignalRemoteDescriptionUpdate(this, contents);
  // Nobody keeps the updated descriptions beyond the signal.
  for (ContentInfo& content : contents)
    delete content.description;
  return true;
}

// Transport infos are handled in order, so earlier contents stay delivered when a later one fails,
// e.g. [audio ok, video naming unknown channel "rtcp"] delivers audio's candidates and then
// rejects video.
bool Session::OnRemoteCandidates(const TransportInfos& tinfos, ParseError* error) {
  for (const TransportInfo& tinfo : tinfos) {
    TransportProxy* transproxy = GetTransportProxy(tinfo.content_name);
    if (!transproxy)
      return BadParse("Unknown content name: " + tinfo.content_name, error);

    // Must complete negotiation before sending remote candidates, or
    // there won't be any channel impls.
    transproxy->CompleteNegotiation();
    for (const Candidate& candidate : tinfo.candidates) {
      if (!transproxy->impl()->VerifyCandidate(candidate, error))
        return false;
      if (!transproxy->impl()->HasChannel(candidate.name())) {
        buzz::XmlElement* extra_info =
            new buzz::XmlElement(QN_GINGLE_P2P_UNKNOWN_CHANNEL_NAME);
        extra_info->AddAttr(buzz::QN_NAME, candidate.name());
        // The new extra element replaces, and frees, any one already attached to the error.
        delete error->extra_element;
        error->extra_element = extra_info;
        return BadParse("channel named in candidate does not exist: " + candidate.name() +
                            " for content: " + tinfo.content_name,
                        error);
      }
    }
    transproxy->impl()->OnRemoteCandidates(tinfo.candidates);
  }
  return true;
}

// A redirect is only followed while the initiate is unanswered and only to the same bare JID; the
// offer and all recorded candidates are then resent to the new target.
bool Session::OnRedirectError(const SessionRedirect& redirect, SessionError* error) {
  MessageError message_error;
  if (!CheckState(STATE_SENTINITIATE, &message_error))
    return BadWrite(message_error.text, error);
  if (!BareJidsEqual(remote_name(), redirect.target))
    return BadWrite("Redirection not allowed: must be the same bare jid.", error);

  set_remote_name(redirect.target);
  if (!SendInitiateMessage(local_description(), error))
    return false;
  return ResendAllTransportInfoMessages(error);
}

// The session owns the given elements and frees the previous set.
void Session::SetRejectInfo(const std::vector<buzz::XmlElement*>& elems) {
  for (buzz::XmlElement* elem : reject_info_)
    delete elem;
  reject_info_ = elems;
}

// Same ownership rule as SetRejectInfo, applied to the terminate elements.
void Session::SetTerminateInfo(const std::vector<buzz::XmlElement*>& elems) {
  for (buzz::XmlElement* elem : terminate_info_)
    delete elem;
  terminate_info_ = elems;
}

}  // namespace cricket
