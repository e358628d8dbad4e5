/*
 * Implements the client task. Connect stores the socket, a new engine and the settings.
 * ProcessStart either hands the password to a pre-authenticator and waits in state 5, or installs
 * a PLAIN handler and moves to state 6. State 6 opens the socket, and the task then blocks until
 * the engine closes. Private sits between socket and engine, feeding socket events to the engine
 * and engine output to the socket. It funnels the closed state through EnsureClosed, which signals
 * it once. Errors found before the engine runs are kept in Private and reported ahead of the
 * engine's own.
 */
#include "talk/xmpp/xmppclient.h"

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/stringutils.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/plainsaslhandler.h"
#include "talk/xmpp/prexmppauth.h"
#include "talk/xmpp/saslplainmechanism.h"

namespace buzz {

// Holds all connection state, so the header exposes only d_. It is the slot object for the
// socket's signals and the engine's session and output handler.
class XmppClient::Private : public sigslot::has_slots<>,
                            public XmppSessionHandler,
                            public XmppOutputHandler {
 public:
  explicit Private(XmppClient* client)
      : client_(client),
        proxy_port_(0),
        pre_engine_error_(XmppEngine::ENGINE_ERROR_NONE),
        pre_engine_subcode_(0),
        signal_closed_(false),
        allow_plain_(false) {}

  ~Private() override {
    // The engine goes before the socket. Cut the socket's signals first, so
    // that closing it cannot reach the engine that is already gone.
    if (socket_) socket_->SignalClosed.disconnect(this);
    if (socket_) socket_->SignalRead.disconnect(this);
    if (socket_) socket_->SignalConnected.disconnect(this);
    engine_.reset();
    pre_auth_.reset();
  }

  // Socket events.
  void OnSocketConnected() { engine_->Connect(); }

  // Reads in 4096-byte chunks until the socket fails or returns nothing. Each chunk is logged
  // before the engine parses it.
  void OnSocketRead() {
    char bytes[4096];
    size_t bytes_read;
    for (;;) {
      if (!socket_->Read(bytes, sizeof(bytes), &bytes_read)) break;
      if (bytes_read == 0) break;
      client_->SignalLogInput(bytes, static_cast<int>(bytes_read));
      engine_->HandleInput(bytes, bytes_read);
      // Handling the input may have closed the engine and, through it, the
      // socket; nothing more to read then.
      if (!socket_) break;
    }
  }

  void OnSocketClosed() {
    int code = socket_->GetError();
    // The socket's error code is passed on so the engine can report why the stream ended.
    engine_->ConnectionClosed(code);
  }

  // XmppSessionHandler.
  void OnStateChange(int state) override {
    // The closed state goes through EnsureClosed so it is signalled only once, even if the client
    // already reported it. Wake lets ProcessResponse rerun and see the closed engine.
    if (state == XmppEngine::ENGINE_STATE_CLOSED) {
      client_->EnsureClosed();
    } else {
      client_->SignalStateChange(static_cast<XmppEngine::State>(state));
    }
    client_->Wake();
  }

  // XmppOutputHandler.
  void WriteOutput(const char* bytes, size_t len) override {
    client_->SignalLogOutput(bytes, static_cast<int>(len));
    socket_->Write(bytes, len);
  }

  // There is no TLS layer under this client.
  bool StartTls(const std::string&) override { return false; }
  // The engine is told that TLS can neither start nor be started on this connection.
  bool CanStartTls() override { return false; }

  void CloseConnection() override { socket_->Close(); }

  XmppClient* const client_;
  // Destroyed in reverse order: the socket last.
  std::unique_ptr<AsyncSocket> socket_;
  std::unique_ptr<XmppEngine> engine_;
  std::unique_ptr<PreXmppAuth> pre_auth_;
  talk_base::CryptString pass_;
  std::string auth_cookie_;
  talk_base::SocketAddress server_;
  std::string proxy_host_;
  int proxy_port_;
  // Set only by ProcessCookieLogin. While it is not ENGINE_ERROR_NONE, GetError returns it instead
  // of the engine's error.
  XmppEngine::Error pre_engine_error_;
  int pre_engine_subcode_;
  CaptchaChallenge captcha_challenge_;
  // Guards EnsureClosed, so the closed state is signalled at most once per client.
  bool signal_closed_;
  bool allow_plain_;
};

namespace {

// Whether `server_name` belongs to the test servers of `test_server_domain`.
bool IsTestServer(const std::string& server_name,
                  const std::string& test_server_domain) {
  // An empty test domain never counts as a match.
  return !test_server_domain.empty() &&
         talk_base::ends_with(server_name.c_str(), test_server_domain.c_str());
}

}  // namespace

XmppClient::XmppClient(talk_base::TaskParent* parent)
    : XmppTaskParentInterface(parent),
      delivering_signal_(false),
      valid_(false) {
  d_.reset(new Private(this));
  valid_ = true;
}

XmppClient::~XmppClient() { valid_ = false; }

int XmppClient::Connect(const XmppClientSettings& settings,
                        const std::string& lang, AsyncSocket* socket,
                        PreXmppAuth* pre_auth) {
  if (socket == nullptr) return ENGINE_RESULT_BAD_ARGUMENT;
  // While a socket is held, Connect is refused. On either early return the caller keeps ownership
  // of socket and pre_auth.
  if (d_->socket_) return ENGINE_RESULT_BAD_STATE;

  d_->socket_.reset(socket);

  d_->socket_->SignalConnected.connect(d_.get(), &Private::OnSocketConnected);
  d_->socket_->SignalRead.connect(d_.get(), &Private::OnSocketRead);
  d_->socket_->SignalClosed.connect(d_.get(), &Private::OnSocketClosed);

  d_->engine_.reset(XmppEngine::Create());
  d_->engine_->SetSessionHandler(d_.get());
  d_->engine_->SetOutputHandler(d_.get());
  if (!settings.resource().empty())
    d_->engine_->SetRequestedResource(settings.resource());
  d_->engine_->SetTls(settings.use_tls());

  // For the outside XMPP hosts, a TLS handshake would name the first of them
  // rather than the user's domain. No TLS runs here, so this has no effect.
  std::string server_name = settings.server().hostname();
  if (server_name.empty()) server_name = settings.server().IPAsString();
  // Example: server "talk.rokva.test" with test domain "rokva.test" and a host that is neither
  // mail domain sets the TLS server name to STR_TALK_HOST_1.
  if ((server_name == STR_TALK_HOST_1 || server_name == STR_TALK_HOST_2 ||
       server_name == STR_TALK_HOST_3 || server_name == STR_TALK_HOST_4 ||
       IsTestServer(server_name, settings.test_server_domain())) &&
      settings.host() != STR_MAIL_DOMAIN_1 &&
      settings.host() != STR_MAIL_DOMAIN_2) {
    d_->engine_->SetTlsServer("", STR_TALK_HOST_1);
  }

  d_->engine_->SetLanguage(lang);
  // The user JID has no resource; the resource is requested from the engine separately above.
  d_->engine_->SetUser(Jid(settings.user(), settings.host(), ""));

  // The password is kept only until ProcessStart passes it to a SASL handler or the
  // pre-authenticator.
  d_->pass_ = settings.pass();
  d_->auth_cookie_ = settings.auth_cookie();
  d_->server_ = settings.server();
  d_->proxy_host_ = settings.proxy_host();
  d_->proxy_port_ = settings.proxy_port();
  d_->allow_plain_ = settings.allow_plain();
  // A null pre_auth makes ProcessStart use PLAIN directly.
  d_->pre_auth_.reset(pre_auth);

  return ENGINE_RESULT_OK;
}

XmppEngine::State XmppClient::GetState() const {
  if (!d_->engine_) return XmppEngine::ENGINE_STATE_NONE;
  return d_->engine_->GetState();
}

XmppEngine::Error XmppClient::GetError(int* subcode) {
  // The subcode is zeroed first, so callers read 0 whenever no subcode applies, including before
  // Connect.
  if (subcode) *subcode = 0;
  if (!d_->engine_) return XmppEngine::ENGINE_ERROR_NONE;
  if (d_->pre_engine_error_ != XmppEngine::ENGINE_ERROR_NONE) {
    if (subcode) *subcode = d_->pre_engine_subcode_;
    return d_->pre_engine_error_;
  }
  return d_->engine_->GetError(subcode);
}

const XmlElement* XmppClient::GetStreamError() {
  if (!d_->engine_) return nullptr;
  return d_->engine_->GetStreamError();
}

CaptchaChallenge XmppClient::GetCaptchaChallenge() {
  // Before Connect an empty challenge is returned, whose captcha_needed() is false.
  if (!d_->engine_) return CaptchaChallenge();
  return d_->captcha_challenge_;
}

std::string XmppClient::GetAuthCookie() {
  if (!d_->engine_) return "";
  return d_->auth_cookie_;
}

XmppEngine* XmppClient::engine() { return d_->engine_.get(); }

// States 5 and 6 belong to this class; every other state is named by Task.
std::string XmppClient::GetStateName(int state) const {
  switch (state) {
    case STATE_PRE_XMPP_LOGIN:
      return "PRE_XMPP_LOGIN";
    case STATE_START_XMPP_LOGIN:
      return "START_XMPP_LOGIN";
    default:
      return Task::GetStateName(state);
  }
}

int XmppClient::Process(int state) {
  switch (state) {
    case STATE_PRE_XMPP_LOGIN:
      return ProcessCookieLogin();
    case STATE_START_XMPP_LOGIN:
      return ProcessStartXmppLogin();
    default:
      return Task::Process(state);
  }
}

// Runs when the task starts. It dereferences engine_, so Connect must have succeeded first.
int XmppClient::ProcessStart() {
  if (d_->pre_auth_) {
    // OnAuthDone wakes the task so that ProcessCookieLogin runs again once the pre-authenticator
    // finishes.
    d_->pre_auth_->SignalAuthDone.connect(this, &XmppClient::OnAuthDone);
    d_->pre_auth_->StartPreXmppAuth(d_->engine_->GetUser(), d_->server_,
                                    d_->pass_, d_->auth_cookie_);
    // The handler keeps its own copy; the client keeps none.
    d_->pass_.Clear();
    return STATE_PRE_XMPP_LOGIN;
  }
  // The engine takes ownership of the new handler.
  d_->engine_->SetSaslHandler(new PlainSaslHandler(
      d_->engine_->GetUser(), d_->pass_, d_->allow_plain_));
  d_->pass_.Clear();
  return STATE_START_XMPP_LOGIN;
}

void XmppClient::OnAuthDone() { Wake(); }

int XmppClient::ProcessCookieLogin() {
  // Only reachable through state 5, which needs a pre-authenticator.
  if (!d_->pre_auth_) {
    d_->pre_engine_error_ = XmppEngine::ENGINE_ERROR_AUTH;
    EnsureClosed();
    return STATE_ERROR;
  }

  // Stays blocked until SignalAuthDone wakes the task.
  if (!d_->pre_auth_->IsAuthDone()) return STATE_BLOCKED;

  if (d_->pre_auth_->IsAuthorized()) {
    d_->auth_cookie_ = d_->pre_auth_->GetAuthCookie();
    // The engine takes the pre-authenticator over as its SASL handler.
    d_->engine_->SetSaslHandler(d_->pre_auth_.release());
    return STATE_START_XMPP_LOGIN;
  }

  // A reported error becomes ENGINE_ERROR_AUTH with the pre-authenticator's code. Otherwise the
  // result is ENGINE_ERROR_UNAUTHORIZED with subcode 0, and any captcha challenge is kept for
  // GetCaptchaChallenge.
  if (d_->pre_auth_->HadError()) {
    d_->pre_engine_error_ = XmppEngine::ENGINE_ERROR_AUTH;
    d_->pre_engine_subcode_ = d_->pre_auth_->GetError();
  } else {
    d_->pre_engine_error_ = XmppEngine::ENGINE_ERROR_UNAUTHORIZED;
    d_->pre_engine_subcode_ = 0;
    d_->captcha_challenge_ = d_->pre_auth_->GetCaptchaChallenge();
  }
  d_->pre_auth_.reset();
  EnsureClosed();
  return STATE_ERROR;
}

int XmppClient::ProcessStartXmppLogin() {
  // A failed connect closes at once. Otherwise OnSocketConnected later starts the engine.
  if (!d_->socket_->Connect(d_->server_)) {
    EnsureClosed();
    return STATE_ERROR;
  }
  return STATE_RESPONSE;
}

int XmppClient::ProcessResponse() {
  // The task lives as long as the stream.
  if (!delivering_signal_ &&
      (!d_->engine_ ||
       d_->engine_->GetState() == XmppEngine::ENGINE_STATE_CLOSED))
    return STATE_DONE;
  return STATE_BLOCKED;
}

int XmppClient::Disconnect() {
  // Calling this before Connect, or a second time, returns ENGINE_RESULT_BAD_STATE because the
  // socket is gone.
  if (!d_->socket_) return ENGINE_RESULT_BAD_STATE;
  Abort();
  d_->engine_->Disconnect();
  // The engine has closed the socket; deleting it must not report again.
  d_->socket_->SignalClosed.disconnect(d_.get());
  d_->socket_.reset();
  return ENGINE_RESULT_OK;
}

bool XmppClient::HasEngine() const {
  // Tasks and callers need Connect to have run first.
  if (d_->engine_) return true;
  // Reached only when engine_ is null, so the assertion fails here and flags a call made before
  // Connect.
  ASSERT(d_->engine_ != nullptr);
  return false;
}

std::string XmppClient::NextId() {
  if (!HasEngine()) return "";
  return d_->engine_->NextId();
}

int XmppClient::SendStanza(const XmlElement* stanza) {
  if (!HasEngine()) return ENGINE_RESULT_BAD_STATE;
  return d_->engine_->SendStanza(stanza);
}

int XmppClient::SendStanzaError(const XmlElement* old_stanza,
                                XmppStanzaError xse,
                                const std::string& message) {
  if (!HasEngine()) return ENGINE_RESULT_BAD_STATE;
  return d_->engine_->SendStanzaError(old_stanza, xse, message);
}

int XmppClient::SendRaw(const std::string& text) {
  if (!HasEngine()) return ENGINE_RESULT_BAD_STATE;
  return d_->engine_->SendRaw(text);
}

const Jid& XmppClient::jid() const {
  // A static empty Jid gives a reference that stays valid when there is no engine yet.
  static const Jid kNoJid;
  if (!HasEngine()) return kNoJid;
  return d_->engine_->FullJid();
}

void XmppClient::EnsureClosed() {
  if (!d_->signal_closed_) {
    d_->signal_closed_ = true;
    // delivering_signal_ is set around the emit so that ProcessResponse, if run from a handler,
    // stays blocked.
    delivering_signal_ = true;
    SignalStateChange(XmppEngine::ENGINE_STATE_CLOSED);
    delivering_signal_ = false;
  }
}

void XmppClient::AddXmppTask(XmppTask* task, XmppEngine::HandlerLevel level) {
  // Without an engine the task is not registered, so tasks added before Connect receive no
  // stanzas.
  if (HasEngine()) d_->engine_->AddStanzaHandler(task, level);
}

void XmppClient::RemoveXmppTask(XmppTask* task) {
  if (HasEngine()) d_->engine_->RemoveStanzaHandler(task);
}

}  // namespace buzz
