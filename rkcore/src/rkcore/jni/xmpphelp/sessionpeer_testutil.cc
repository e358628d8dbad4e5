/*
 * Signs one client in to the local service on its own task pump and joins a session manager to it
 * for the session signalling tests. Once the stream opens, SignIn starts the manager's task so
 * sessions are signalled through the server, while SignInSilent instead starts a task that claims
 * every stanza and never answers. The session signals keep each state, error and the count of live
 * sessions. Every received initiate is accepted after a channel is made, and the first info
 * element of a received terminate is kept as a string. The destructor terminates every session and
 * runs the thread until none is live, then deletes the manager.
 */
#include "rkcore/src/rkcore/jni/xmpphelp/sessionpeer_testutil.h"

#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"
#include "talk/base/cryptstring_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/client/sessionmanagertask.h"
#include "talk/xmpp/xmpptask.h"

namespace cricket {

namespace {

// Takes every stanza before anything else sees it and never answers: the
// engine's automatic error reply to an unhandled request never leaves.
class SwallowTask : public buzz::XmppTask {
 public:
  explicit SwallowTask(buzz::XmppTaskParentInterface* parent)
      : buzz::XmppTask(parent, buzz::XmppEngine::HANDLER_REPLY) {}
  int ProcessStart() override { return STATE_BLOCKED; }
  bool HandleStanza(const buzz::XmlElement*) override { return true; }
};

}  // namespace

SessionDescription* TunnelOffer(const std::string& text) {
  SessionDescription* desc = new SessionDescription();
  desc->AddContent("tunnel", NS_TUNNEL, new TextDescription(text));
  return desc;
}

// The manager has no port allocator. The password is always the user name followed by "-pass".
SessionPeer::SessionPeer(const rktest::LocalService& service, const std::string& user,
                         const std::string& resource)
    : manager_(new SessionManager(nullptr)) {
  settings_.set_user(user);
  settings_.set_host(service.domain());
  settings_.set_pass(talk_base::Secret(user + "-pass"));
  settings_.set_resource(resource);
  settings_.set_use_tls(buzz::TLS_OPTION_WHEN_OFFERED);
  settings_.set_allow_plain(true);
  settings_.set_server(talk_base::SocketAddress("127.0.0.1", service.port()));
  client_ = new buzz::XmppClient(&pump_);
  client_->SignalStateChange.connect(this, &SessionPeer::OnClientState);
  // The socket is created here and handed to the client.
  client_->Connect(settings_, "", new XmppSocket(&settings_, buzz::TLS_OPTION_WHEN_OFFERED),
                   nullptr);
  client_->Start();
  manager_->AddClient(NS_TUNNEL, &tunnel_);
  manager_->SignalSessionCreate.connect(this, &SessionPeer::OnCreate);
  manager_->SignalSessionDestroy.connect(this, &SessionPeer::OnDestroy);
}

// The destructor runs the thread for up to 30 s, so the destroy signals reach OnDestroy while this
// object still exists.
SessionPeer::~SessionPeer() {
  manager_->TerminateAll();
  RunUntil([this] { return live == 0; }, 30000);
  manager_.reset();
}

bool SessionPeer::WaitForOpen() {
  // Returns false when the stream closed first or neither state arrived within kPeerWaitMs.
  return RunUntil([this] { return open || closed; }, kPeerWaitMs) && open;
}

bool SessionPeer::SignIn() {
  if (!WaitForOpen())
    return false;
  // The task starts only after the stream is open. Enabling outgoing messages lets the manager's
  // stanzas leave through the client.
  task_ = new SessionManagerTask(client_, manager_.get());
  task_->EnableOutgoingMessages();
  task_->Start();
  return true;
}

bool SessionPeer::SignInSilent() {
  if (!WaitForOpen())
    return false;
  (new SwallowTask(client_))->Start();
  return true;
}

std::string SessionPeer::jid() const { return client_->jid().Str(); }

bool SessionPeer::ReceivedTerminate() const {
  for (BaseSession::State s : states) {
    if (s == BaseSession::STATE_RECEIVEDTERMINATE)
      return true;
  }
  return false;
}

void SessionPeer::OnClientState(buzz::XmppEngine::State state) {
  // Each state change overwrites both flags, so open turns false again once the stream closes.
  open = state == buzz::XmppEngine::ENGINE_STATE_OPEN;
  closed = state == buzz::XmppEngine::ENGINE_STATE_CLOSED;
}

// Every session, whether started here or received, is counted and uses the legacy signalling
// dialect.
void SessionPeer::OnCreate(Session* session, bool) {
  ++live;
  session->set_current_protocol(SIGNALING_GINGLE);
  session->SignalState.connect(this, &SessionPeer::OnState);
  session->SignalError.connect(this, &SessionPeer::OnError);
}

void SessionPeer::OnDestroy(Session*) { --live; }

void SessionPeer::OnError(BaseSession*, BaseSession::Error error) { errors.push_back(error); }

void SessionPeer::OnState(BaseSession* base, BaseSession::State state) {
  states.push_back(state);
  if (state == BaseSession::STATE_DEINIT)
    return;  // fired by the base destructor: no Session any more
  Session* session = static_cast<Session*>(base);
  // The callee makes its channel on the initiate and the caller on the accept, so both ends hold a
  // channel named CN_OTHER.
  if (state == BaseSession::STATE_RECEIVEDINITIATE ||
      state == BaseSession::STATE_RECEIVEDACCEPT)
    session->CreateChannel(CN_OTHER, "tcp");
  if (state == BaseSession::STATE_RECEIVEDINITIATE)
    session->Accept(TunnelOffer("s"));
  // Only the first terminate info element is kept, as a string, for the report.
  if (state == BaseSession::STATE_RECEIVEDTERMINATE && !session->GetTerminateInfo().empty())
    terminate_element = session->GetTerminateInfo()[0]->Str();
}

}  // namespace cricket
