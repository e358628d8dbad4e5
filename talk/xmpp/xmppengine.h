#pragma once

#include <cstddef>
#include <string>

#include "talk/xmpp/jid.h"

namespace buzz {

class XmlElement;
class SaslHandler;

// Stanza error conditions; the values index the condition table of the
// engine and are fixed.
enum XmppStanzaError {
  STANZA_ERROR_BAD_REQUEST = 0,
  STANZA_ERROR_CONFLICT,
  STANZA_ERROR_FEATURE_NOT_IMPLEMENTED,
  STANZA_ERROR_FORBIDDEN,
  STANZA_ERROR_GONE,
  STANZA_ERROR_INTERNAL_SERVER_ERROR,
  STANZA_ERROR_ITEM_NOT_FOUND,
  STANZA_ERROR_JID_MALFORMED,
  STANZA_ERROR_NOT_ACCEPTABLE,
  STANZA_ERROR_NOT_ALLOWED,
  STANZA_ERROR_PAYMENT_REQUIRED,
  STANZA_ERROR_RECIPIENT_UNAVAILABLE,
  STANZA_ERROR_REDIRECT,
  STANZA_ERROR_REGISTRATION_REQUIRED,
  STANZA_ERROR_REMOTE_SERVER_NOT_FOUND,
  STANZA_ERROR_REMOTE_SERVER_TIMEOUT,
  STANZA_ERROR_RESOURCE_CONSTRAINT,
  STANZA_ERROR_SERVICE_UNAVAILABLE,
  STANZA_ERROR_SUBSCRIPTION_REQUIRED,
  STANZA_ERROR_UNDEFINED_CONDITION,
  STANZA_ERROR_UNEXPECTED_REQUEST,
};

// Results of every engine, client and task operation that can refuse.
const int ENGINE_RESULT_OK = 0;
const int ENGINE_RESULT_BAD_ARGUMENT = 1;
const int ENGINE_RESULT_BAD_STATE = 2;

enum TlsOptions {
  TLS_OPTION_NEVER = 0,       // never ask for STARTTLS
  TLS_OPTION_WHEN_OFFERED = 1,  // use it when the server offers it
  TLS_OPTION_REQUIRED = 2,    // sign-in fails when it is not offered
};

// Where the engine's bytes go. The engine never owns it.
class XmppOutputHandler {
 public:
  virtual ~XmppOutputHandler() {}
  virtual void WriteOutput(const char* bytes, size_t len) = 0;
  // Switches the connection to TLS for `domain`; true when TLS now runs.
  // The engine marks the stream encrypted only on true.
  virtual bool StartTls(const std::string& domain) = 0;
  virtual void CloseConnection() = 0;
  // Whether StartTls can work at all. Asked before STARTTLS is requested, so
  // that a connection without TLS never asks the server for it: with
  // TLS_OPTION_WHEN_OFFERED the sign-in then goes on as if STARTTLS were not
  // offered, with TLS_OPTION_REQUIRED it fails with ENGINE_ERROR_TLS.
  virtual bool CanStartTls() = 0;
};

// Told every new engine state (2 opening, 3 open, 4 closed); never 0 or 1.
class XmppSessionHandler {
 public:
  virtual ~XmppSessionHandler() {}
  virtual void OnStateChange(int state) = 0;
};

// A routed-stanza consumer. Returns true when it consumed the stanza; the
// stanza stays owned by the engine and is valid only during the call.
class XmppStanzaHandler {
 public:
  virtual ~XmppStanzaHandler() {}
  virtual bool HandleStanza(const XmlElement* stanza) = 0;
};

typedef void* XmppIqCookie;

// Told when an IQ sent with SendIq is answered.
class XmppIqHandler {
 public:
  virtual ~XmppIqHandler() {}
  virtual void OnIqReply(XmppIqCookie cookie, const XmlElement* stanza) = 0;
};

// One client stream turned into stanzas and back, without any I/O of its own.
// Single-threaded: every call comes from the thread that drives the client;
// handlers may call back into the engine while it routes or closes.
class XmppEngine {
 public:
  // Returns a new engine (an XmppEngineImpl) that the caller owns.
  static XmppEngine* Create();

  enum State {
    ENGINE_STATE_NONE = 0,
    ENGINE_STATE_START = 1,
    ENGINE_STATE_OPENING = 2,
    ENGINE_STATE_OPEN = 3,
    ENGINE_STATE_CLOSED = 4,
  };
  enum Error {
    ENGINE_ERROR_NONE = 0,
    ENGINE_ERROR_XML = 1,
    ENGINE_ERROR_STREAM = 2,
    ENGINE_ERROR_VERSION = 3,
    ENGINE_ERROR_UNAUTHORIZED = 4,
    ENGINE_ERROR_TLS = 5,
    ENGINE_ERROR_AUTH = 6,
    ENGINE_ERROR_BIND = 7,
    ENGINE_ERROR_CONNECTION_CLOSED = 8,
    ENGINE_ERROR_DOCUMENT_CLOSED = 9,
    ENGINE_ERROR_SOCKET = 10,
  };
  enum HandlerLevel {
    HANDLER_NONE = 0,      // listed, never offered a stanza
    HANDLER_OBSERVE = 1,   // sees every routed stanza; result ignored
    HANDLER_REPLY = 2,     // first consuming band
    HANDLER_MIDDLE = 3,
    HANDLER_GENERAL = 4,
    HANDLER_FALLBACK = 5,  // last consuming band
  };

  virtual ~XmppEngine() {}

  virtual int SetOutputHandler(XmppOutputHandler* output_handler) = 0;
  // Refused with ENGINE_RESULT_BAD_STATE unless opening or open.
  virtual int HandleInput(const char* bytes, size_t len) = 0;
  virtual int ConnectionClosed(int subcode) = 0;

  // Setters below refuse with ENGINE_RESULT_BAD_STATE once Connect ran.
  virtual int SetUser(const Jid& jid) = 0;
  virtual const Jid& GetUser() = 0;
  // Takes ownership of `sasl_handler`.
  virtual int SetSaslHandler(SaslHandler* sasl_handler) = 0;
  virtual int SetTls(TlsOptions use_tls) = 0;
  virtual int SetTlsServer(const std::string& proxy_hostname,
                           const std::string& proxy_domain) = 0;
  virtual TlsOptions GetTls() = 0;
  virtual int SetRequestedResource(const std::string& resource) = 0;
  virtual const std::string& GetRequestedResource() = 0;
  virtual void SetLanguage(const std::string& lang) = 0;
  virtual int SetSessionHandler(XmppSessionHandler* handler) = 0;

  virtual int Connect() = 0;
  virtual State GetState() = 0;
  virtual bool IsEncrypted() = 0;
  virtual Error GetError(int* subcode) = 0;
  // The kept stream error element (owned by the engine), or null.
  virtual const XmlElement* GetStreamError() = 0;
  virtual int Disconnect() = 0;

  // `level` must be 0..5, else ENGINE_RESULT_BAD_ARGUMENT. The handler is not
  // owned and must be removed before it dies.
  virtual int AddStanzaHandler(XmppStanzaHandler* handler,
                               HandlerLevel level) = 0;
  virtual int RemoveStanzaHandler(XmppStanzaHandler* handler) = 0;

  // The element is not taken over.
  virtual int SendStanza(const XmlElement* stanza) = 0;
  virtual int SendRaw(const std::string& text) = 0;
  virtual int SendIq(const XmlElement* pelStanza, XmppIqHandler* iq_handler,
                     XmppIqCookie* cookie) = 0;
  virtual int RemoveIqHandler(XmppIqCookie cookie,
                              XmppIqHandler** iq_handler) = 0;
  virtual int SendStanzaError(const XmlElement* pelOriginal,
                              XmppStanzaError code,
                              const std::string& text) = 0;

  virtual const Jid& FullJid() = 0;
  virtual std::string NextId() = 0;
};

}  // namespace buzz
