#pragma once

#include <map>
#include <string>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/scoped_ptr.h"
#include "talk/base/sigslot.h"
#include "talk/p2p/client/sessiondescription.h"
#include "talk/p2p/client/sessionmessages.h"
#include "talk/p2p/client/transportproxy.h"

namespace talk_base {
class Thread;
}

namespace cricket {

class P2PTransportParser;
class PortAllocator;
class SessionClient;
class SessionManager;
class Transport;
class TransportChannel;

// What every session has: state and error, threads and allocator, id, local
// and remote descriptions (owned), and one transport proxy per content
// (owned). Signalling thread only; follow-up work runs as messages the
// session posts to itself, which die with it.
class BaseSession : public sigslot::has_slots<>, public talk_base::MessageHandler {
 public:
  enum State {
    STATE_INIT = 0,
    STATE_SENTINITIATE,
    STATE_RECEIVEDINITIATE,
    STATE_SENTACCEPT,
    STATE_RECEIVEDACCEPT,
    STATE_SENTMODIFY,
    STATE_RECEIVEDMODIFY,
    STATE_SENTREJECT,
    STATE_RECEIVEDREJECT,
    STATE_SENTREDIRECT,
    STATE_SENTTERMINATE,
    STATE_RECEIVEDTERMINATE,
    STATE_INPROGRESS,
    STATE_DEINIT,
  };
  enum Error {
    ERROR_NONE = 0,
    ERROR_TIMEOUT = 1,
    ERROR_RESPONSE = 2,
  };
  typedef std::map<std::string, TransportProxy*> TransportMap;

  BaseSession(talk_base::Thread* signaling_thread, talk_base::Thread* worker_thread,
              PortAllocator* port_allocator, const std::string& sid,
              const std::string& content_type, bool initiator);
  ~BaseSession() override;

  talk_base::Thread* signaling_thread() const { return signaling_thread_; }
  talk_base::Thread* worker_thread() const { return worker_thread_; }
  PortAllocator* port_allocator() const { return port_allocator_; }
  const std::string& id() const { return sid_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& transport_type() const { return transport_type_; }
  bool initiator() const { return initiator_; }
  State state() const { return state_; }
  Error error() const { return error_; }

  const SessionDescription* local_description() const { return local_description_; }
  const SessionDescription* remote_description() const { return remote_description_; }
  // Take ownership; the description held before is deleted. True.
  bool set_local_description(const SessionDescription* desc);
  bool set_remote_description(SessionDescription* desc);
  const SessionDescription* initiator_description() const {
    return initiator_ ? local_description_ : remote_description_;
  }

  // A channel handle of the content's transport proxy (made when missing).
  virtual TransportChannel* CreateChannel(const std::string& content_name,
                                          const std::string& channel_name);
  virtual TransportChannel* GetChannel(const std::string& content_name,
                                       const std::string& channel_name);
  virtual void DestroyChannel(const std::string& content_name,
                              const std::string& channel_name);

  Transport* GetTransport(const std::string& content_name);
  TransportProxy* GetTransportProxy(const std::string& content_name);
  TransportProxy* GetTransportProxy(const Transport* transport);
  TransportProxy* GetFirstTransportProxy();
  const TransportMap& transport_proxies() const { return transports_; }

  // Stored and handed to every transport, present and future.
  void set_allow_local_ips(bool allow);
  // The session may now send candidates: relayed to every transport.
  void OnSignalingReady();

  // The state's name; "STATE_" and the number for any other value.
  static std::string StateToString(State state);

  sigslot::signal2<BaseSession*, State> SignalState;
  sigslot::signal2<BaseSession*, Error> SignalError;
  // The contents of an accepted description-info, valid during the signal.
  sigslot::signal2<BaseSession*, const ContentInfos&> SignalRemoteDescriptionUpdate;

 protected:
  enum {
    MSG_SESSION_TIMEOUT = 1,
    MSG_SESSION_ERROR = 2,
    MSG_SESSION_STATE = 3,
  };

  virtual void SetState(State state);
  virtual void SetError(Error error);
  virtual Transport* CreateTransport();

  TransportProxy* GetOrCreateTransportProxy(const std::string& content_name);
  bool CreateTransportProxies(const TransportInfos& tinfos, SessionError* error);
  void SpeculativelyConnectAllTransportChannels();
  bool ContentsGrouped();
  bool MaybeEnableMuxingSupport();
  void SetSelectedProxy(const std::string& content_name, const ContentGroup* muxed_group);

  virtual void OnTransportRequestSignaling(Transport* /*transport*/) {}
  virtual void OnTransportConnecting(Transport* /*transport*/) {}
  virtual void OnTransportWritable(Transport* /*transport*/) {}
  virtual void OnTransportCandidatesReady(Transport* /*transport*/,
                                          const Candidates& /*candidates*/) {}
  virtual void OnTransportSendError(Transport* /*transport*/,
                                    const buzz::XmlElement* /*stanza*/,
                                    const buzz::QName& /*name*/,
                                    const std::string& /*type*/,
                                    const std::string& /*text*/,
                                    const buzz::XmlElement* /*extra_info*/) {}
  virtual void OnTransportChannelGone(Transport* /*transport*/,
                                      const std::string& /*name*/) {}

  void OnMessage(talk_base::Message* msg) override;

 private:
  void LogState(State old_state, State new_state);

  State state_;
  Error error_;
  talk_base::Thread* signaling_thread_;
  talk_base::Thread* worker_thread_;
  PortAllocator* port_allocator_;
  std::string sid_;
  std::string content_type_;
  std::string transport_type_;
  bool initiator_;
  const SessionDescription* local_description_;
  SessionDescription* remote_description_;
  bool allow_local_ips_;
  TransportMap transports_;

  BaseSession(const BaseSession&) = delete;
  BaseSession& operator=(const BaseSession&) = delete;
};

// A session with its signalling: local operations become session IQs that
// leave through SignalOutgoingMessage (the stanza is valid during the
// signal only), received actions arrive from the session manager. Created
// and destroyed only by the session manager; signalling thread only.
// Listeners of every signal run inside the firing call and may call back.
class Session : public BaseSession {
 public:
  Session(SessionManager* session_manager, const std::string& local_name,
          const std::string& initiator_name, const std::string& sid,
          const std::string& content_type, SessionClient* client);
  ~Session() override;

  SessionManager* session_manager() const { return session_manager_; }
  SessionClient* client() const { return client_; }
  SignalingProtocol current_protocol() const { return current_protocol_; }
  void set_current_protocol(SignalingProtocol protocol) { current_protocol_ = protocol; }
  const std::string& local_name() const { return local_name_; }
  const std::string& initiator_name() const { return initiator_name_; }
  const std::string& remote_name() const { return remote_name_; }
  void set_remote_name(const std::string& name) { remote_name_ = name; }

  // Each is refused (false, nothing sent, the description left with the
  // caller) outside the states that allow it; once allowed, Initiate and
  // Accept own the description whatever the outcome.
  bool Initiate(const std::string& to, const SessionDescription* sdesc);
  bool Accept(const SessionDescription* sdesc);
  // The reason is written as an element name (see WriteSessionTerminate).
  bool Reject(const std::string& reason);
  bool Terminate();
  bool TerminateWithReason(const std::string& reason);
  // Takes the elements over; always true.
  bool SendInfoMessage(const XmlElements& elems);
  void TransportAccept();

  // Children of the last received reject or terminate that had any; the
  // session keeps them (valid until replaced or the session goes).
  std::vector<buzz::XmlElement*> GetRejectInfo() const { return reject_info_; }
  std::vector<buzz::XmlElement*> GetTerminateInfo() const { return terminate_info_; }

  // From the session manager.
  void OnIncomingMessage(const SessionMessage& msg);
  void OnIncomingResponse(const buzz::XmlElement* orig_stanza,
                          const buzz::XmlElement* response_stanza,
                          const SessionMessage& msg);
  void OnFailedSend(const buzz::XmlElement* orig_stanza, const buzz::XmlElement* error_stanza);

  sigslot::signal1<Session*> SignalRequestSignaling;
  sigslot::signal2<Session*, const std::string&> SignalChannelGone;
  sigslot::signal2<Session*, const std::string&> SignalReceivedTerminateReason;
  // The info action element, valid during the signal.
  sigslot::signal2<Session*, const buzz::XmlElement*> SignalInfoMessage;
  sigslot::signal2<Session*, const buzz::XmlElement*> SignalOutgoingMessage;
  sigslot::signal6<BaseSession*, const buzz::XmlElement*, const buzz::QName&,
                   const std::string&, const std::string&, const buzz::XmlElement*>
      SignalErrorMessage;

 protected:
  void SetError(Error error) override;
  void OnTransportRequestSignaling(Transport* transport) override;
  void OnTransportConnecting(Transport* transport) override;
  void OnTransportWritable(Transport* transport) override;
  void OnTransportCandidatesReady(Transport* transport, const Candidates& candidates) override;
  void OnTransportSendError(Transport* transport, const buzz::XmlElement* stanza,
                            const buzz::QName& name, const std::string& type,
                            const std::string& text,
                            const buzz::XmlElement* extra_info) override;
  void OnTransportChannelGone(Transport* transport, const std::string& name) override;
  void OnMessage(talk_base::Message* msg) override;

 private:
  ContentParserMap GetContentParsers();
  TransportParserMap GetTransportParsers();
  bool CheckState(State expected, MessageError* error);

  bool SendInitiateMessage(const SessionDescription* sdesc, SessionError* error);
  bool SendAcceptMessage(const SessionDescription* sdesc, SessionError* error);
  bool SendRejectMessage(const std::string& reason, SessionError* error);
  bool SendTerminateMessage(const std::string& reason, SessionError* error);
  bool SendTransportInfoMessage(const TransportInfo& tinfo, SessionError* error);
  bool SendTransportInfoMessage(const TransportProxy* transproxy, const Candidates& candidates,
                                SessionError* error);
  bool SendAllUnsentTransportInfoMessages(SessionError* error);
  bool ResendAllTransportInfoMessages(SessionError* error);
  // Element-list form: never fails.
  bool SendMessage(ActionType type, const XmlElements& action_elems, SessionError* error);
  // Typed forms: false, nothing sent, when the payload cannot be written.
  template <typename Action>
  bool SendMessage(ActionType type, const Action& action, SessionError* error);
  template <typename Action>
  bool WriteActionMessage(ActionType type, const Action& action, buzz::XmlElement* stanza,
                          WriteError* error);
  template <typename Action>
  bool WriteActionMessage(SignalingProtocol protocol, ActionType type, const Action& action,
                          buzz::XmlElement* stanza, WriteError* error);
  bool WriteSessionAction(SignalingProtocol protocol, const ContentMessage& msg,
                          XmlElements* elems, WriteError* error);
  bool WriteSessionAction(SignalingProtocol protocol, const SessionTerminate& term,
                          XmlElements* elems, WriteError* error);
  bool WriteSessionAction(SignalingProtocol protocol, const TransportInfo& tinfo,
                          XmlElements* elems, WriteError* error);
  void SendAcknowledgementMessage(const buzz::XmlElement* stanza);

  bool OnInitiateMessage(const SessionMessage& msg, MessageError* error);
  bool OnAcceptMessage(const SessionMessage& msg, MessageError* error);
  bool OnRejectMessage(const SessionMessage& msg, MessageError* error);
  bool OnInfoMessage(const SessionMessage& msg);
  bool OnTerminateMessage(const SessionMessage& msg, MessageError* error);
  bool OnTransportInfoMessage(const SessionMessage& msg, MessageError* error);
  bool OnTransportAcceptMessage(const SessionMessage& msg, MessageError* error);
  bool OnDescriptionInfoMessage(const SessionMessage& msg, MessageError* error);
  bool OnRemoteCandidates(const TransportInfos& tinfos, ParseError* error);
  void OnInitiateAcked();
  bool OnRedirectError(const SessionRedirect& redirect, SessionError* error);
  void SetRejectInfo(const std::vector<buzz::XmlElement*>& elems);
  void SetTerminateInfo(const std::vector<buzz::XmlElement*>& elems);

  SessionManager* session_manager_;
  bool initiate_acked_;
  std::string local_name_;
  std::string initiator_name_;
  std::string remote_name_;
  SessionClient* client_;
  talk_base::scoped_ptr<P2PTransportParser> transport_parser_;
  SignalingProtocol current_protocol_;
  std::vector<buzz::XmlElement*> reject_info_;
  std::vector<buzz::XmlElement*> terminate_info_;
};

// True when both texts are valid JIDs with equal bare parts.
bool BareJidsEqual(const std::string& name1, const std::string& name2);

}  // namespace cricket
