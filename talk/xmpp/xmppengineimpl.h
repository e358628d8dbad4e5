/*
 * Declares the engine implementation and its record of unanswered IQs. XmppEngineImpl implements
 * XmppEngine, and its private StanzaParseHandler turns parser callbacks into IncomingStart,
 * IncomingStanza and IncomingEnd. The EnterExit guard brackets public calls to batch output and
 * report state changes. XmppLoginTask, a friend, drives sign-in through the private send and
 * signal methods while it exists.
 */
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "talk/xmllite/xmlnsstack.h"
#include "talk/xmpp/xmppengine.h"
#include "talk/xmpp/xmppstanzaparser.h"

namespace buzz {

class SaslMechanism;
class XmppLoginTask;
class XmppEngineImpl;

// One IQ sent with SendIq and not yet answered. Its address is the cookie.
class XmppIqEntry {
 private:
  friend class XmppEngineImpl;
  // Only the engine can create entries; the engine argument is accepted but not stored.
  XmppIqEntry(const std::string& id, const std::string& to,
              XmppEngine* /*engine*/, XmppIqHandler* iq_handler)
      : id_(id), to_(to), iq_handler_(iq_handler) {}

  // id_ and to_ must both match the id and from of a reply.
  std::string id_;
  std::string to_;
  // Not owned; it is either called once with the reply or handed back by RemoveIqHandler.
  XmppIqHandler* iq_handler_;
};

// The engine. Single-threaded; see XmppEngine. The login task, created with
// the engine, sees every incoming element until the sign-in ends.
class XmppEngineImpl : public XmppEngine {
 public:
  XmppEngineImpl();
  ~XmppEngineImpl() override;
  XmppEngineImpl(const XmppEngineImpl&) = delete;
  XmppEngineImpl& operator=(const XmppEngineImpl&) = delete;

  int SetOutputHandler(XmppOutputHandler* output_handler) override;
  int HandleInput(const char* bytes, size_t len) override;
  int ConnectionClosed(int subcode) override;

  int SetUser(const Jid& jid) override;
  const Jid& GetUser() override { return user_jid_; }
  int SetSaslHandler(SaslHandler* sasl_handler) override;
  int SetTls(TlsOptions use_tls) override;
  int SetTlsServer(const std::string& proxy_hostname,
                   const std::string& proxy_domain) override;
  TlsOptions GetTls() override { return tls_option_; }
  int SetRequestedResource(const std::string& resource) override;
  const std::string& GetRequestedResource() override {
    return requested_resource_;
  }
  // Not restricted to the start state; a language set later affects only stream headers written
  // after it.
  void SetLanguage(const std::string& lang) override { lang_ = lang; }
  int SetSessionHandler(XmppSessionHandler* session_handler) override;

  int Connect() override;
  State GetState() override { return state_; }
  bool IsEncrypted() override { return encrypted_; }
  // subcode may be null when only the error code is wanted.
  Error GetError(int* subcode) override {
    if (subcode) *subcode = subcode_;
    return error_code_;
  }
  // Null unless a stream error closed the engine.
  const XmlElement* GetStreamError() override { return stream_error_.get(); }
  int Disconnect() override;

  int AddStanzaHandler(XmppStanzaHandler* handler,
                       HandlerLevel level) override;
  int RemoveStanzaHandler(XmppStanzaHandler* handler) override;

  int SendStanza(const XmlElement* stanza) override;
  int SendRaw(const std::string& text) override;
  int SendIq(const XmlElement* pelStanza, XmppIqHandler* iq_handler,
             XmppIqCookie* cookie) override;
  int RemoveIqHandler(XmppIqCookie cookie,
                      XmppIqHandler** iq_handler) override;
  int SendStanzaError(const XmlElement* pelOriginal, XmppStanzaError code,
                      const std::string& text) override;

  // Set only by SignalBound during OPENING.
  const Jid& FullJid() override { return bound_jid_; }
  std::string NextId() override;

 private:
  friend class XmppLoginTask;

  class StanzaParseHandler : public XmppStanzaParseHandler {
   public:
    explicit StanzaParseHandler(XmppEngineImpl* outer) : outer_(outer) {}
    void StartStream(const XmlElement* pelStream) override {
      outer_->IncomingStart(pelStream);
    }
    void Stanza(const XmlElement* pelStanza) override {
      outer_->IncomingStanza(pelStanza);
    }
    void EndStream() override { outer_->IncomingEnd(false); }
    void XmlError() override { outer_->IncomingEnd(true); }

   private:
    // Back pointer; the handler is a member of the engine, so it never outlives it.
    XmppEngineImpl* const outer_;
  };

  // Guards every public call that can write or change the state: nested
  // calls only add to the output buffer; the outermost one writes it, and a
  // close is written and reported at once.
  class EnterExit {
   public:
    explicit EnterExit(XmppEngineImpl* engine);
    ~EnterExit();

   private:
    XmppEngineImpl* engine_;
    // The engine state when the guard was built, compared in the destructor.
    State state_;
  };

  // Used by the login task.
  void InternalSendStart(const std::string& domain);
  void InternalSendStanza(const XmlElement* element);
  bool CanStartTls();
  bool StartTls(const std::string& domain);
  void SignalBound(const Jid& fullJid);
  void SignalStreamError(const XmlElement* pelStreamError);
  void SignalError(Error errorCode, int subCode);
  // This only sets a flag; the parser is reset by the outermost EnterExit, and incoming events are
  // ignored until then.
  void RaiseReset() { raised_reset_ = true; }
  std::string ChooseBestSaslMechanism(const std::vector<std::string>& mechanisms,
                                      bool encrypted);
  SaslMechanism* GetSaslMechanism(const std::string& name);

  void IncomingStart(const XmlElement* pelStream);
  void IncomingStanza(const XmlElement* pelStanza);
  void IncomingEnd(bool isError);
  bool HandleIqResponse(const XmlElement* element);
  void DeleteIqCookies();

  // One handler list per HandlerLevel value; AddStanzaHandler rejects levels at or above this
  // count.
  static const int kHandlerLevels = 6;

  StanzaParseHandler stanza_parse_handler_;
  XmppStanzaParser stanza_parser_;
  // Number of live EnterExit guards; zero means that no public call is in progress.
  int entry_depth_;
  Jid user_jid_;
  std::string requested_resource_;
  TlsOptions tls_option_;
  std::string tls_server_hostname_;
  std::string tls_server_domain_;
  // Non-null from construction until sign-in completes; while it is set, outgoing stanzas go
  // through it and SendRaw is refused.
  std::unique_ptr<XmppLoginTask> login_task_;
  std::string lang_;
  int next_id_;
  Jid bound_jid_;
  State state_;
  bool encrypted_;
  Error error_code_;
  int subcode_;
  std::unique_ptr<XmlElement> stream_error_;
  bool raised_reset_;
  XmppOutputHandler* output_handler_;    // not owned
  XmppSessionHandler* session_handler_;  // not owned
  XmlnsStack xmlns_stack_;
  std::vector<XmppStanzaHandler*> stanza_handlers_[kHandlerLevels];  // not owned
  std::vector<XmppIqEntry*> iq_entries_;  // owned
  std::unique_ptr<SaslHandler> sasl_handler_;
  // Every write goes here first and reaches the output handler only in EnterExit's destructor.
  std::unique_ptr<std::stringstream> output_;
};

}  // namespace buzz
