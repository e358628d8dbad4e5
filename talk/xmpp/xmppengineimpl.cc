/*
 * Implements the XMPP client engine. HandleInput feeds bytes to the stanza parser, whose callbacks
 * reach IncomingStart, IncomingStanza and IncomingEnd. Those hand each element to the login task
 * until sign-in finishes, and after that to pending IQ replies and then to the registered stanza
 * handlers by level. All outgoing XML is written into an in-memory stream, which the outermost
 * EnterExit guard passes to the output handler, or which is passed at once when the engine closes.
 * The setters work only in the start state, so they must be called before Connect, and SignalError
 * moves the engine to CLOSED, after which most calls are refused.
 */
#include "talk/xmpp/xmppengineimpl.h"

#include <algorithm>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmllite/xmlprinter.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/saslhandler.h"
#include "talk/xmpp/xmpplogintask.h"

namespace buzz {

// The engine is heap-allocated and not tracked here, so whoever calls Create must delete it.
XmppEngine* XmppEngine::Create() { return new XmppEngineImpl(); }

// stanza_parse_handler_ is declared before stanza_parser_, so the parser receives the address of a
// handler that is already built.
XmppEngineImpl::XmppEngineImpl()
    : stanza_parse_handler_(this),
      stanza_parser_(&stanza_parse_handler_),
      entry_depth_(0),
      tls_option_(TLS_OPTION_REQUIRED),
      login_task_(new XmppLoginTask(this)),
      next_id_(0),
      state_(ENGINE_STATE_START),
      encrypted_(false),
      error_code_(ENGINE_ERROR_NONE),
      subcode_(0),
      raised_reset_(false),
      output_handler_(nullptr),
      session_handler_(nullptr),
      output_(new std::stringstream()) {
  // Outgoing stanzas are printed inside the stream, whose root declares these.
  xmlns_stack_.AddXmlns("stream", NS_STREAM);
  xmlns_stack_.AddXmlns("", NS_CLIENT);
}

// The raw-pointer IQ entries are the only members freed by hand; the handlers of unanswered IQs
// are not called.
XmppEngineImpl::~XmppEngineImpl() { DeleteIqCookies(); }

int XmppEngineImpl::SetOutputHandler(XmppOutputHandler* output_handler) {
  // Like every setter here, this is refused once Connect has run, so handlers cannot be swapped
  // during a session.
  if (state_ != ENGINE_STATE_START) return ENGINE_RESULT_BAD_STATE;
  output_handler_ = output_handler;
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::SetSessionHandler(XmppSessionHandler* session_handler) {
  if (state_ != ENGINE_STATE_START) return ENGINE_RESULT_BAD_STATE;
  session_handler_ = session_handler;
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::HandleInput(const char* bytes, size_t len) {
  // Input is accepted only while the state lies between OPENING and OPEN in the State enumeration,
  // so it is refused before Connect and after a close.
  if (state_ < ENGINE_STATE_OPENING || state_ > ENGINE_STATE_OPEN)
    return ENGINE_RESULT_BAD_STATE;
  // The guard writes whatever output the parser callbacks produced and reports any state change
  // once Parse returns.
  EnterExit ee(this);
  // Parse errors come back through IncomingEnd; the result is not needed.
  stanza_parser_.Parse(bytes, len, false);
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::ConnectionClosed(int subcode) {
  // A second close, or one after an error already closed the engine, changes nothing and still
  // returns OK.
  if (state_ != ENGINE_STATE_CLOSED) {
    EnterExit ee(this);
    // A nonzero subcode is recorded as a socket error and returned by GetError; zero is taken as a
    // plain connection close.
    if (subcode != 0) {
      SignalError(ENGINE_ERROR_SOCKET, subcode);
    } else {
      SignalError(ENGINE_ERROR_CONNECTION_CLOSED, 0);
    }
  }
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::SetTls(TlsOptions use_tls) {
  if (state_ != ENGINE_STATE_START) return ENGINE_RESULT_BAD_STATE;
  tls_option_ = use_tls;
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::SetTlsServer(const std::string& tls_server_hostname,
                                 const std::string& tls_server_domain) {
  if (state_ != ENGINE_STATE_START) return ENGINE_RESULT_BAD_STATE;
  tls_server_hostname_ = tls_server_hostname;
  tls_server_domain_ = tls_server_domain;
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::SetUser(const Jid& jid) {
  if (state_ != ENGINE_STATE_START) return ENGINE_RESULT_BAD_STATE;
  user_jid_ = jid;
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::SetSaslHandler(SaslHandler* sasl_handler) {
  if (state_ != ENGINE_STATE_START) return ENGINE_RESULT_BAD_STATE;
  sasl_handler_.reset(sasl_handler);
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::SetRequestedResource(const std::string& resource) {
  if (state_ != ENGINE_STATE_START) return ENGINE_RESULT_BAD_STATE;
  requested_resource_ = resource;
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::Connect() {
  if (state_ != ENGINE_STATE_START) return ENGINE_RESULT_BAD_STATE;
  EnterExit ee(this);
  // The login task writes the stream header when handed no element.
  state_ = ENGINE_STATE_OPENING;
  // Should the login task finish on Connect alone, it is destroyed here and later stanzas are sent
  // directly.
  if (login_task_) {
    login_task_->IncomingStanza(nullptr, false);
    if (login_task_->IsDone()) login_task_.reset();
  }
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::Disconnect() {
  if (state_ != ENGINE_STATE_CLOSED) {
    EnterExit ee(this);
    // The closing tag is written only for an open stream; because the state then becomes CLOSED,
    // the guard's closing path writes it and calls CloseConnection.
    if (state_ == ENGINE_STATE_OPEN) *output_ << "</stream:stream>";
    state_ = ENGINE_STATE_CLOSED;
  }
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::AddStanzaHandler(XmppStanzaHandler* stanza_handler,
                                     HandlerLevel level) {
  if (state_ == ENGINE_STATE_CLOSED) return ENGINE_RESULT_BAD_STATE;
  // A level outside the table would index past the lists.
  if (static_cast<unsigned>(level) >= static_cast<unsigned>(kHandlerLevels))
    return ENGINE_RESULT_BAD_ARGUMENT;
  // Adding the same handler twice makes it run twice per stanza; RemoveStanzaHandler drops every
  // copy from every level.
  stanza_handlers_[level].push_back(stanza_handler);
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::RemoveStanzaHandler(XmppStanzaHandler* stanza_handler) {
  bool found = false;
  for (auto& list : stanza_handlers_) {
    // std::remove shifts the kept entries forward and returns the new end, and erase then drops
    // the tail.
    auto it = std::remove(list.begin(), list.end(), stanza_handler);
    if (it != list.end()) {
      found = true;
      list.erase(it, list.end());
    }
  }
  // BAD_ARGUMENT when the handler was found in no level.
  return found ? ENGINE_RESULT_OK : ENGINE_RESULT_BAD_ARGUMENT;
}

int XmppEngineImpl::SendStanza(const XmlElement* element) {
  if (state_ == ENGINE_STATE_CLOSED) return ENGINE_RESULT_BAD_STATE;
  EnterExit ee(this);
  if (login_task_) {
    // Held until the session is established.
    login_task_->OutgoingStanza(element);
  } else {
    InternalSendStanza(element);
  }
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::SendRaw(const std::string& text) {
  // Raw text would bypass the login task, so it is refused until sign-in finishes.
  if (state_ == ENGINE_STATE_CLOSED || login_task_)
    return ENGINE_RESULT_BAD_STATE;
  EnterExit ee(this);
  *output_ << text;
  return ENGINE_RESULT_OK;
}

std::string XmppEngineImpl::NextId() {
  // Ids count up from 0 per engine: the first call returns "0", the next "1".
  return std::to_string(next_id_++);
}

namespace {

// One stanza error condition: the condition element's name, the type attribute and the numeric
// code attribute.
struct StanzaErrorRow {
  const StaticQName* condition;
  const char* type;
  const char* code;
};

// Indexed by XmppStanzaError.
const StanzaErrorRow kStanzaErrors[] = {
    {&QN_STANZA_BAD_REQUEST, "modify", "400"},
    {&QN_STANZA_CONFLICT, "cancel", "409"},
    {&QN_STANZA_FEATURE_NOT_IMPLEMENTED, "cancel", "501"},
    {&QN_STANZA_FORBIDDEN, "auth", "403"},
    {&QN_STANZA_GONE, "modify", "302"},
    {&QN_STANZA_INTERNAL_SERVER_ERROR, "wait", "500"},
    {&QN_STANZA_ITEM_NOT_FOUND, "cancel", "404"},
    {&QN_STANZA_JID_MALFORMED, "modify", "400"},
    {&QN_STANZA_NOT_ACCEPTABLE, "cancel", "406"},
    {&QN_STANZA_NOT_ALLOWED, "cancel", "405"},
    {&QN_STANZA_PAYMENT_REQUIRED, "auth", "402"},
    {&QN_STANZA_RECIPIENT_UNAVAILABLE, "wait", "404"},
    {&QN_STANZA_REDIRECT, "modify", "302"},
    {&QN_STANZA_REGISTRATION_REQUIRED, "auth", "407"},
    {&QN_STANZA_REMOTE_SERVER_NOT_FOUND, "cancel", "404"},
    {&QN_STANZA_REMOTE_SERVER_TIMEOUT, "wait", "502"},
    {&QN_STANZA_RESOURCE_CONSTRAINT, "wait", "500"},
    {&QN_STANZA_SERVICE_UNAVAILABLE, "cancel", "503"},
    {&QN_STANZA_SUBSCRIPTION_REQUIRED, "auth", "407"},
    {&QN_STANZA_UNDEFINED_CONDITION, "wait", "500"},
    {&QN_STANZA_UNEXPECTED_REQUEST, "wait", "400"},
};

// Appends one stanza error element to `parent`.
void AecImpl(XmlElement* parent, const StaticQName& name, const char* type,
             const char* code) {
  // Builds an error element holding code and type attributes and one condition child.
  XmlElement* error = new XmlElement(QN_ERROR);
  error->AddAttr(QN_CODE, code);
  error->AddAttr(QN_TYPE, type);
  error->AddElement(new XmlElement(name, true));
  parent->AddElement(error);
}

}  // namespace

int XmppEngineImpl::SendStanzaError(const XmlElement* element_original,
                                    XmppStanzaError code,
                                    const std::string& text) {
  if (state_ == ENGINE_STATE_CLOSED) return ENGINE_RESULT_BAD_STATE;
  // A condition outside the table would index past it.
  if (static_cast<unsigned>(code) >=
      sizeof(kStanzaErrors) / sizeof(kStanzaErrors[0]))
    return ENGINE_RESULT_BAD_ARGUMENT;

  // The reply keeps the original element's name, so an error for a message is a message and an
  // error for an iq is an iq.
  XmlElement error_element(element_original->Name());
  error_element.AddAttr(QN_TYPE, STR_ERROR);
  // Example: an original with from="a@x/r" and id="7" yields to="a@x/r", id="7" and type="error";
  // attributes other than to, type and from carry over as they are.
  for (const XmlAttr* attribute = element_original->FirstAttr(); attribute;
       attribute = attribute->NextAttr()) {
    const QName& name = attribute->Name();
    // The reply goes back to the sender and carries its own type.
    if (name == QN_TO || name == QN_TYPE) continue;
    if (name == QN_FROM) {
      error_element.AddAttr(QN_TO, attribute->Value());
    } else {
      error_element.AddAttr(name, attribute->Value());
    }
  }
  // Text and child elements are echoed, with elements copied through XmlElement's copy
  // constructor.
  for (const XmlChild* child = element_original->FirstChild(); child;
       child = child->NextChild()) {
    if (child->IsText()) {
      error_element.AddText(child->AsText()->Text());
    } else {
      error_element.AddElement(new XmlElement(*child->AsElement()));
    }
  }

  // The row is chosen by the enum's numeric value, so the order of kStanzaErrors must match
  // XmppStanzaError.
  const StanzaErrorRow& row = kStanzaErrors[code];
  AecImpl(&error_element, *row.condition, row.type, row.code);
  if (!text.empty()) {
    XmlElement* text_element = new XmlElement(QN_STANZA_TEXT, true);
    text_element->AddText(text);
    error_element.FirstNamed(QN_ERROR)->AddElement(text_element);
  }

  // SendStanza routes through the login task while it exists, so an error reply sent during
  // sign-in is held like any other stanza.
  SendStanza(&error_element);
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::SendIq(const XmlElement* element, XmppIqHandler* iq_handler,
                           XmppIqCookie* cookie) {
  if (state_ == ENGINE_STATE_CLOSED) return ENGINE_RESULT_BAD_STATE;
  // Only get and set IQs that carry an id can be tracked, because a reply is matched by its id and
  // sender.
  if (!iq_handler) return ENGINE_RESULT_BAD_ARGUMENT;
  if (!element || element->Name() != QN_IQ) return ENGINE_RESULT_BAD_ARGUMENT;

  const std::string& type = element->Attr(QN_TYPE);
  if (type != STR_GET && type != STR_SET) return ENGINE_RESULT_BAD_ARGUMENT;
  if (!element->HasAttr(QN_ID)) return ENGINE_RESULT_BAD_ARGUMENT;

  XmppIqEntry* iq_entry = new XmppIqEntry(element->Attr(QN_ID),
                                          element->Attr(QN_TO), this,
                                          iq_handler);
  // The engine owns the entry until the reply arrives, RemoveIqHandler is called or the engine is
  // destroyed.
  iq_entries_.push_back(iq_entry);
  SendStanza(element);
  // The cookie is the entry's address and stops being valid once the reply has been handled and
  // the entry deleted.
  if (cookie) *cookie = iq_entry;
  return ENGINE_RESULT_OK;
}

int XmppEngineImpl::RemoveIqHandler(XmppIqCookie cookie,
                                    XmppIqHandler** iq_handler) {
  // The cookie is only compared by address, never dereferenced, so an unknown or already answered
  // cookie yields BAD_ARGUMENT.
  auto pos = std::find(iq_entries_.begin(), iq_entries_.end(),
                       static_cast<XmppIqEntry*>(cookie));
  if (pos == iq_entries_.end()) return ENGINE_RESULT_BAD_ARGUMENT;
  XmppIqEntry* entry = *pos;
  iq_entries_.erase(pos);
  // The handler is handed back and not called.
  if (iq_handler) *iq_handler = entry->iq_handler_;
  delete entry;
  return ENGINE_RESULT_OK;
}

void XmppEngineImpl::DeleteIqCookies() {
  for (XmppIqEntry* entry : iq_entries_) delete entry;
  iq_entries_.clear();
}

// Only result and error IQs with an id count as replies; get and set IQs go on to the stanza
// handlers.
bool XmppEngineImpl::HandleIqResponse(const XmlElement* element) {
  if (iq_entries_.empty()) return false;
  if (element->Name() != QN_IQ) return false;
  const std::string& type = element->Attr(QN_TYPE);
  if (type != STR_RESULT && type != STR_ERROR) return false;
  if (!element->HasAttr(QN_ID)) return false;
  const std::string& id = element->Attr(QN_ID);
  const std::string& from = element->Attr(QN_FROM);

  for (auto it = iq_entries_.begin(); it != iq_entries_.end(); ++it) {
    XmppIqEntry* iq_entry = *it;
    // Both id and sender must match, so a reply with the right id from another address is not
    // taken.
    if (iq_entry->id_ == id && iq_entry->to_ == from) {
      // The entry is erased before the handler runs, so the handler may send or remove IQs; the
      // loop returns right after, so the invalidated iterator is not used.
      iq_entries_.erase(it);
      iq_entry->iq_handler_->OnIqReply(iq_entry, element);
      delete iq_entry;
      return true;
    }
  }
  return false;
}

void XmppEngineImpl::IncomingStart(const XmlElement* start) {
  // After an error, or while a reset is pending, parser events are ignored until the outermost
  // guard resets the parser.
  if (error_code_ != ENGINE_ERROR_NONE || raised_reset_) return;
  if (!login_task_) {
    // A second stream header after the sign-in.
    SignalError(ENGINE_ERROR_XML, 0);
    return;
  }
  login_task_->IncomingStanza(start, true);
  // Once the login task is done it is destroyed, and later stanzas go to IQ matching and the
  // handlers.
  if (login_task_->IsDone()) login_task_.reset();
}

void XmppEngineImpl::IncomingStanza(const XmlElement* stanza) {
  if (error_code_ != ENGINE_ERROR_NONE || raised_reset_) return;

  // A stream error closes the engine even during sign-in.
  if (stanza->Name() == QN_STREAM_ERROR) {
    SignalStreamError(stanza);
    return;
  }

  if (login_task_) {
    login_task_->IncomingStanza(stanza, false);
    if (login_task_->IsDone()) login_task_.reset();
    return;
  }

  // Replies to SendIq never reach the stanza handlers.
  if (HandleIqResponse(stanza)) return;

  // Handlers may add or remove handlers while being called: walk by index
  // and read the size again at every step.
  std::vector<XmppStanzaHandler*>& observers =
      stanza_handlers_[HANDLER_OBSERVE];
  for (size_t i = 0; i < observers.size(); ++i) observers[i]->HandleStanza(stanza);

  // Observers see every stanza but cannot claim it; levels from HANDLER_REPLY to HANDLER_FALLBACK
  // are then tried in order, and the first handler that returns true ends dispatch.
  for (int level = HANDLER_REPLY; level <= HANDLER_FALLBACK; ++level) {
    std::vector<XmppStanzaHandler*>& handlers = stanza_handlers_[level];
    for (size_t i = 0; i < handlers.size(); ++i) {
      if (handlers[i]->HandleStanza(stanza)) return;
    }
  }

  // Nobody claimed it: an IQ request gets the "not implemented" answer.
  if (stanza->Name() == QN_IQ && stanza->Attr(QN_TYPE) != STR_ERROR &&
      stanza->Attr(QN_TYPE) != STR_RESULT) {
    // Example: an unclaimed iq with type="get", id="5" and from="a" is answered with type="error",
    // id="5" and to="a", carrying feature-not-implemented with type cancel and code 501.
    SendStanzaError(stanza, STANZA_ERROR_FEATURE_NOT_IMPLEMENTED, "");
  }
}

void XmppEngineImpl::IncomingEnd(bool isError) {
  if (error_code_ != ENGINE_ERROR_NONE || raised_reset_) return;
  // A true value comes from XmlError and maps to ENGINE_ERROR_XML; a normal end of stream maps to
  // ENGINE_ERROR_DOCUMENT_CLOSED.
  SignalError(isError ? ENGINE_ERROR_XML : ENGINE_ERROR_DOCUMENT_CLOSED, 0);
}

void XmppEngineImpl::InternalSendStart(const std::string& to) {
  // A configured TLS server hostname replaces the given domain in the to attribute, and an empty
  // language is sent as "*".
  const std::string& hostname =
      tls_server_hostname_.empty() ? to : tls_server_hostname_;
  *output_ << "<stream:stream to=\"" << hostname << "\" xml:lang=\""
           << (lang_.empty() ? std::string("*") : lang_)
           << "\" version=\"1.0\" xmlns:stream=\"" << NS_STREAM
           << "\" xmlns=\"" << NS_CLIENT << "\">\r\n";
}

void XmppEngineImpl::InternalSendStanza(const XmlElement* element) {
  // The server stamps "from" itself.
  ASSERT(!element->HasAttr(QN_FROM));
  // The element is printed against the namespace stack that was filled in the constructor.
  XmlPrinter::PrintXml(output_.get(), element, &xmlns_stack_);
}

bool XmppEngineImpl::CanStartTls() {
  // False while no output handler is set.
  return output_handler_ && output_handler_->CanStartTls();
}

bool XmppEngineImpl::StartTls(const std::string& domain) {
  if (!output_handler_) return false;
  // The stream counts as encrypted only when TLS really started.
  if (!output_handler_->StartTls(tls_server_domain_.empty()
                                     ? domain
                                     : tls_server_domain_))
    return false;
  encrypted_ = true;
  return true;
}

void XmppEngineImpl::SignalBound(const Jid& fullJid) {
  // Binding counts only during OPENING; the move to OPEN is reported to the session handler by the
  // outermost guard.
  if (state_ == ENGINE_STATE_OPENING) {
    bound_jid_ = fullJid;
    state_ = ENGINE_STATE_OPEN;
  }
}

void XmppEngineImpl::SignalStreamError(const XmlElement* stream_error) {
  // A copy is kept so that GetStreamError can return it after the call.
  if (state_ != ENGINE_STATE_CLOSED) {
    stream_error_.reset(new XmlElement(*stream_error));
    SignalError(ENGINE_ERROR_STREAM, 0);
  }
}

void XmppEngineImpl::SignalError(Error error_code, int sub_code) {
  // The first error wins: once the engine is closed, later errors leave the code and subcode
  // unchanged.
  if (state_ != ENGINE_STATE_CLOSED) {
    error_code_ = error_code;
    subcode_ = sub_code;
    state_ = ENGINE_STATE_CLOSED;
  }
}

std::string XmppEngineImpl::ChooseBestSaslMechanism(
    const std::vector<std::string>& mechanisms, bool encrypted) {
  // Without a SASL handler, no mechanism is chosen (an empty name) and none is created (null).
  if (!sasl_handler_) return "";
  return sasl_handler_->ChooseBestSaslMechanism(mechanisms, encrypted);
}

SaslMechanism* XmppEngineImpl::GetSaslMechanism(const std::string& name) {
  if (!sasl_handler_) return nullptr;
  return sasl_handler_->CreateSaslMechanism(name);
}

// The state is recorded on entry so the destructor can tell whether this call changed it.
XmppEngineImpl::EnterExit::EnterExit(XmppEngineImpl* engine)
    : engine_(engine), state_(engine->state_) {
  engine->entry_depth_ += 1;
}

XmppEngineImpl::EnterExit::~EnterExit() {
  XmppEngineImpl* engine = engine_;
  engine->entry_depth_ -= 1;

  // Every guard that entered before the close sees closing as true, but only the first to unwind
  // reaches the handler, because output_handler_ is cleared there.
  bool closing =
      (engine->state_ != state_ && engine->state_ == ENGINE_STATE_CLOSED);
  // Example: HandleInput (depth 1) leads to SendStanza (depth 2); the inner guard leaves the
  // output buffered, and the outer one at depth 0 writes it in one WriteOutput call.
  bool flushing = closing || (engine->entry_depth_ == 0);

  if (engine->output_handler_ && flushing) {
    std::string output = engine->output_->str();
    if (!output.empty())
      engine->output_handler_->WriteOutput(output.data(), output.length());
    // The buffer is emptied after each write so that no byte is written twice.
    engine->output_->str("");

    if (closing) {
      // Forgotten first: CloseConnection may call back into the engine.
      XmppOutputHandler* handler = engine->output_handler_;
      engine->output_handler_ = nullptr;
      handler->CloseConnection();
    }
  }

  // The parser reset and the state report wait for the outermost guard, so the parser is not reset
  // while its Parse call is still on the stack.
  if (engine->entry_depth_) return;

  if (engine->raised_reset_) {
    engine->stanza_parser_.Reset();
    engine->raised_reset_ = false;
  }

  // The comparison is with the state seen when the outermost call began, so a call that passes
  // through several states gives one notification with the final state.
  if (engine->session_handler_ && engine->state_ != state_)
    engine->session_handler_->OnStateChange(engine->state_);
}

}  // namespace buzz
