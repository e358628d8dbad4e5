/*
 * Makes, answers and declines tunnels over sessions from a SessionManager, and reads and writes
 * the tunnel content of offers and answers as XML. TunnelSessionClientBase keeps one TunnelSession
 * per session it knows. Each TunnelSession joins a Session to the PseudoTcpChannel it creates: a
 * sent or received accept calls Connect, a terminate is passed on to the channel, and a closed
 * channel terminates the session. CreateTunnel may be called from any thread with a message queue;
 * the work is handed to the signaling thread by a blocking Send, and results come back through a
 * record on the caller's stack. A TunnelSession deletes itself in ReleaseSession, which the client
 * calls when the session is destroyed or the client is.
 */
#include "talk/session/tunnel/tunnelsessionclient.h"

#include <algorithm>
#include <memory>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/session/tunnel/pseudotcpchannel.h"
#include "talk/xmllite/xmlelement.h"

namespace cricket {

const buzz::StaticQName QN_TUNNEL_DESCRIPTION = {NS_TUNNEL, "description"};
const buzz::StaticQName QN_TUNNEL_TYPE = {NS_TUNNEL, "type"};
// Content name used in offers this client makes; answers built by CreateAnswer reuse the offer's
// name instead.
const char CN_TUNNEL[] = "tunnel";

namespace {

// The create-tunnel message as it travels: the thread may refuse to run it
// and then deletes this payload, so the caller's record stays apart.
class CreateTunnelMessage : public talk_base::MessageData {
 public:
  // Both pointers refer to the caller's stack in SendCreateTunnel. They stay valid only because
  // Send does not return until OnMessage has run or the payload has been dropped.
  CreateTunnelMessage(CreateTunnelData* data, TunnelSession** tunnel)
      : data(data), tunnel(tunnel) {}
  CreateTunnelData* data;
  TunnelSession** tunnel;
};

}  // namespace

// Finds the first content of type NS_TUNNEL. Returns false for a null description or when there is
// none. Both outputs are optional, and the cast takes any NS_TUNNEL content to be a
// TunnelContentDescription.
bool FindTunnelContent(const SessionDescription* sdesc, std::string* name,
                       const TunnelContentDescription** content) {
  if (!sdesc)
    return false;
  const ContentInfo* cinfo = sdesc->FirstContentByType(NS_TUNNEL);
  if (!cinfo)
    return false;
  if (name)
    *name = cinfo->name;
  if (content)
    *content = static_cast<const TunnelContentDescription*>(cinfo->description);
  return true;
}

SessionDescription* NewTunnelSessionDescription(const std::string& content_name,
                                                const ContentDescription* content) {
  SessionDescription* sdesc = new SessionDescription();
  sdesc->AddContent(content_name, NS_TUNNEL, content);
  return sdesc;
}

// ------------------------------------------------- TunnelSessionClientBase

TunnelSessionClientBase::TunnelSessionClientBase(const buzz::Jid& jid, SessionManager* manager,
                                                 const std::string& ns)
    : jid_(jid), session_manager_(manager), namespace_(ns), shutdown_(false) {
  // The client takes session callbacks for its namespace until the destructor removes it.
  session_manager_->AddClient(namespace_, this);
}

TunnelSessionClientBase::~TunnelSessionClientBase() {
  // shutdown_ is set first, so OnSessionDestroy, which DestroySession below may raise, returns at
  // once instead of searching a list being torn down. Swapping empties tunnels_ before any tunnel
  // is released.
  shutdown_ = true;
  std::vector<TunnelSession*> tunnels;
  tunnels.swap(tunnels_);
  for (TunnelSession* tunnel : tunnels) {
    // Passing true disconnects the channel's close signal before the tunnel is deleted and its
    // session destroyed.
    Session* session = tunnel->ReleaseSession(true);
    session_manager_->DestroySession(session);
  }
  session_manager_->RemoveClient(namespace_);
}

void TunnelSessionClientBase::OnSessionCreate(Session* session, bool received) {
  LOG(LS_INFO) << "TunnelSessionClientBase::OnSessionCreate: received=" << (received ? 1 : 0);
  ASSERT(session_manager_->signaling_thread()->IsCurrent());
  // Only received sessions get a tunnel here. For sessions this client starts, OnMessage makes the
  // tunnel after CreateSession returns. A responder's stream events go to the signaling thread,
  // which the assert above requires to be current.
  if (received)
    tunnels_.push_back(MakeTunnelSession(session, talk_base::Thread::Current(),
                                         TUNNEL_ROLE_RESPONDER));
}

void TunnelSessionClientBase::OnSessionDestroy(Session* session) {
  LOG(LS_INFO) << "TunnelSessionClientBase::OnSessionDestroy";
  ASSERT(session_manager_->signaling_thread()->IsCurrent());
  if (shutdown_)
    return;
  // Erasing is followed at once by return, so the iterator is never used after it is invalidated.
  // A session with no tunnel is ignored.
  for (std::vector<TunnelSession*>::iterator it = tunnels_.begin(); it != tunnels_.end(); ++it) {
    if ((*it)->HasSession(session)) {
      VERIFY((*it)->ReleaseSession(false) == session);
      tunnels_.erase(it);
      return;
    }
  }
}

talk_base::StreamInterface* TunnelSessionClientBase::SendCreateTunnel(
    const buzz::Jid& to, const std::string& description, TunnelSession** made) {
  // `data` lives on this stack frame. Send blocks until OnMessage has filled in data.stream and
  // *made.
  CreateTunnelData data;
  data.jid = to;
  data.description = description;
  data.thread = talk_base::Thread::Current();
  // Thread::Current() is null on a thread that was never wrapped as a talk_base::Thread.
  if (!data.thread) {
    // The stream's events need a queue on the caller's thread.
    LOG(LS_ERROR) << "CreateTunnel: the calling thread has no message queue";
    return nullptr;
  }
  session_manager_->signaling_thread()->Send(this, MSG_CREATE_TUNNEL,
                                             new CreateTunnelMessage(&data, made));
  return data.stream;
}

talk_base::StreamInterface* TunnelSessionClientBase::CreateTunnel(
    const buzz::Jid& to, const std::string& description) {
  TunnelSession* made = nullptr;
  return SendCreateTunnel(to, description, &made);
}

TunnelSession* TunnelSessionClientBase::CreateTunnelEx(const buzz::Jid& to,
                                                       const std::string& description) {
  ASSERT(session_manager_->signaling_thread()->IsCurrent());
  TunnelSession* made = nullptr;
  // The assert above makes the caller the signaling thread, so Send runs OnMessage before
  // returning.
  if (!SendCreateTunnel(to, description, &made))
    return nullptr;
  // Still listed: the message made it and nothing released it since.
  if (std::find(tunnels_.begin(), tunnels_.end(), made) == tunnels_.end())
    return nullptr;
  return made;
}

talk_base::StreamInterface* TunnelSessionClientBase::AcceptTunnel(Session* session) {
  ASSERT(session_manager_->signaling_thread()->IsCurrent());
  TunnelSession* tunnel = FindTunnel(session);
  ASSERT(tunnel != NULL);
  if (!tunnel)
    return nullptr;
  // The answer copies the offer's tunnel content name and description. When the offer has no
  // tunnel content the answer is null and no stream is returned.
  SessionDescription* answer = CreateAnswer(session->remote_description());
  if (!answer)
    return nullptr;
  // A session that waits for no answer refuses it and leaves it with us.
  if (session->state() != BaseSession::STATE_RECEIVEDINITIATE)
    delete answer;
  else
    session->Accept(answer);
  return tunnel->GetStream();
}

talk_base::StreamInterface* TunnelSessionClientBase::AcceptTunnelEx(
    Session* session, const std::string& description) {
  ASSERT(session_manager_->signaling_thread()->IsCurrent());
  TunnelSession* tunnel = FindTunnel(session);
  ASSERT(tunnel != NULL);
  if (!tunnel)
    return nullptr;
  // Unlike AcceptTunnel, the answer is built through CreateOffer from the caller's description, so
  // for TunnelSessionClient its content is named CN_TUNNEL rather than copying the offer's name.
  SessionDescription* answer = CreateOffer(buzz::Jid(session->remote_name()), description);
  if (session->state() != BaseSession::STATE_RECEIVEDINITIATE)
    delete answer;
  else
    session->Accept(answer);
  return tunnel->GetStream();
}

void TunnelSessionClientBase::DeclineTunnel(Session* session) {
  ASSERT(session_manager_->signaling_thread()->IsCurrent());
  session->Reject("decline");
}

void TunnelSessionClientBase::OnMessage(talk_base::Message* pmsg) {
  if (pmsg->message_id != MSG_CREATE_TUNNEL)
    return;
  ASSERT(session_manager_->signaling_thread()->IsCurrent());
  // The unique_ptr frees the message payload; `data` itself stays on the caller's stack.
  std::unique_ptr<CreateTunnelMessage> msg(static_cast<CreateTunnelMessage*>(pmsg->pdata));
  CreateTunnelData* data = msg->data;

  Session* session = session_manager_->CreateSession(jid_.Str(), namespace_);
  TunnelSession* tunnel = MakeTunnelSession(session, data->thread, TUNNEL_ROLE_INITIATOR);
  // The tunnel is made and listed before Initiate, so the state changes Initiate raises reach a
  // TunnelSession already connected to the session.
  tunnels_.push_back(tunnel);
  SessionDescription* offer = CreateOffer(data->jid, data->description);
  session->Initiate(data->jid.Str(), offer);
  data->stream = tunnel->GetStream();
  *msg->tunnel = tunnel;
}

// The role is not used here; the channel delivers its stream events on stream_thread.
TunnelSession* TunnelSessionClientBase::MakeTunnelSession(Session* session,
                                                          talk_base::Thread* stream_thread,
                                                          TunnelSessionRole /*role*/) {
  return new TunnelSession(this, session, stream_thread);
}

// Linear search over the listed tunnels; returns null when none holds the session.
TunnelSession* TunnelSessionClientBase::FindTunnel(Session* session) {
  for (TunnelSession* tunnel : tunnels_) {
    if (tunnel->HasSession(session))
      return tunnel;
  }
  return nullptr;
}

// ----------------------------------------------------- TunnelSessionClient

TunnelSessionClient::TunnelSessionClient(const buzz::Jid& jid, SessionManager* manager)
    : TunnelSessionClientBase(jid, manager, NS_TUNNEL) {}

TunnelSessionClient::TunnelSessionClient(const buzz::Jid& jid, SessionManager* manager,
                                         const std::string& ns)
    : TunnelSessionClientBase(jid, manager, ns) {}

TunnelSessionClient::~TunnelSessionClient() {}

// Both signaling protocols are read the same way: the body text of the first type child becomes
// the description. Any other children and attributes are ignored. An element without a type child
// is rejected, and the caller owns *content.
bool TunnelSessionClient::ParseContent(SignalingProtocol /*protocol*/,
                                       const buzz::XmlElement* elem,
                                       const ContentDescription** content,
                                       ParseError* /*error*/) {
  const buzz::XmlElement* type = elem->FirstNamed(QN_TUNNEL_TYPE);
  if (!type)
    return false;
  *content = new TunnelContentDescription(type->BodyText());
  return true;
}

// Writes a description element holding one type child. For example, the description "abc" becomes
// a type child with body "abc", which ParseContent reads back as "abc".
bool TunnelSessionClient::WriteContent(SignalingProtocol /*protocol*/,
                                       const ContentDescription* content,
                                       buzz::XmlElement** elem, WriteError* /*error*/) {
  const TunnelContentDescription* tunnel = static_cast<const TunnelContentDescription*>(content);
  buzz::XmlElement* root = new buzz::XmlElement(QN_TUNNEL_DESCRIPTION, true);
  buzz::XmlElement* type = new buzz::XmlElement(QN_TUNNEL_TYPE);
  type->SetBodyText(tunnel->description);
  root->AddElement(type);
  *elem = root;
  return true;
}

void TunnelSessionClient::OnIncomingTunnel(const buzz::Jid& jid, Session* session) {
  std::string name;
  const TunnelContentDescription* content = nullptr;
  // An offer without tunnel content is rejected with "incompatible-parameters". Otherwise
  // listeners get the description text and the session.
  if (!FindTunnelContent(session->remote_description(), &name, &content)) {
    session->Reject("incompatible-parameters");
    return;
  }
  SignalIncomingTunnel(this, jid, content->description, session);
}

SessionDescription* TunnelSessionClient::CreateOffer(const buzz::Jid& /*jid*/,
                                                     const std::string& description) {
  return NewTunnelSessionDescription(CN_TUNNEL, new TunnelContentDescription(description));
}

// The answer mirrors the offer's content name and description. It is null when the offer has no
// tunnel content, and AcceptTunnel treats that as failure.
SessionDescription* TunnelSessionClient::CreateAnswer(const SessionDescription* offer) {
  std::string name;
  const TunnelContentDescription* content = nullptr;
  if (!FindTunnelContent(offer, &name, &content))
    return nullptr;
  return NewTunnelSessionDescription(name, new TunnelContentDescription(content->description));
}

// ------------------------------------------------------------ TunnelSession

TunnelSession::TunnelSession(TunnelSessionClientBase* client, Session* session,
                             talk_base::Thread* stream_thread)
    : client_(client), session_(session), channel_(nullptr) {
  ASSERT(client_ != NULL);
  ASSERT(session_ != NULL);
  // The session's state signals drive the channel; the channel's close signal, connected below,
  // terminates the session.
  session_->SignalState.connect(this, &TunnelSession::OnSessionState);
  channel_ = new PseudoTcpChannel(stream_thread, session_);
  channel_->SignalChannelClosed.connect(this, &TunnelSession::OnChannelClosed);
}

// Only ReleaseSession deletes a TunnelSession, and it clears both pointers first, which these
// asserts check.
TunnelSession::~TunnelSession() {
  ASSERT(client_ != NULL);
  ASSERT(session_ == NULL);
  ASSERT(channel_ == NULL);
}

talk_base::StreamInterface* TunnelSession::GetStream() {
  ASSERT(channel_ != NULL);
  if (!channel_)
    return nullptr;
  return channel_->GetStream();
}

// Does nothing once the tunnel is released. Set before the channel connects, the option holds from
// the first segment.
void TunnelSession::SetOption(PseudoTcp::Option opt, int value) {
  if (channel_)
    channel_->SetOption(opt, value);
}

Session* TunnelSession::GetSession() {
  ASSERT(session_ != NULL);
  return session_;
}

// Detaches from the session's signals, and from the channel's close signal when channel_exists is
// true, then deletes this object and returns the session for the caller to destroy. No member may
// be used after this call. OnSessionDestroy passes false, which skips the disconnect.
Session* TunnelSession::ReleaseSession(bool channel_exists) {
  ASSERT(NULL != session_);
  ASSERT(NULL != channel_);
  Session* session = session_;
  session_->SignalState.disconnect(this);
  session_ = nullptr;
  if (channel_exists && channel_)
    channel_->SignalChannelClosed.disconnect(this);
  channel_ = nullptr;
  delete this;
  return session;
}

void TunnelSession::OnSessionState(BaseSession* session, BaseSession::State state) {
  // States beyond STATE_DEINIT are logged as "Unknown" rather than passed to StateToString.
  LOG(LS_INFO) << "TunnelSession::OnSessionState("
               << (state <= BaseSession::STATE_DEINIT ? BaseSession::StateToString(state)
                                                      : std::string("Unknown"))
               << ")";
  ASSERT(session == session_);
  // Only these states lead to a tunnel step; any other state is ignored.
  switch (state) {
    case BaseSession::STATE_RECEIVEDINITIATE:
      OnInitiate();
      break;
    case BaseSession::STATE_SENTACCEPT:
    case BaseSession::STATE_RECEIVEDACCEPT:
      OnAccept();
      break;
    case BaseSession::STATE_SENTTERMINATE:
    case BaseSession::STATE_RECEIVEDTERMINATE:
      OnTerminate();
      break;
    case BaseSession::STATE_DEINIT:
      // The tunnel must be released before its session is deleted.
      ASSERT(false);
      break;
    default:
      break;
  }
}

void TunnelSession::OnInitiate() {
  ASSERT(client_ != NULL);
  ASSERT(session_ != NULL);
  // The client either rejects the session or signals the incoming tunnel to its listeners.
  client_->OnIncomingTunnel(buzz::Jid(session_->remote_name()), session_);
}

void TunnelSession::OnAccept() {
  ASSERT(channel_ != NULL);
  const ContentInfo* content = session_->remote_description()
                                   ? session_->remote_description()->FirstContentByType(NS_TUNNEL)
                                   : nullptr;
  ASSERT(content != NULL);
  if (!content || !channel_)
    return;
  // Runs on both a sent and a received accept, with the channel named after the tunnel content.
  // VERIFY keeps the Connect call in every build.
  VERIFY(channel_->Connect(content->name, "tcp"));
}

void TunnelSession::OnTerminate() {
  ASSERT(channel_ != NULL);
  if (channel_)
    channel_->OnSessionTerminate(session_);
}

void TunnelSession::OnChannelClosed(PseudoTcpChannel* channel) {
  ASSERT(channel_ == channel);
  ASSERT(session_ != NULL);
  (void)channel;
  // Ends the session when the channel closes first, for example after the user closes the stream.
  session_->Terminate();
}

}  // namespace cricket
