#include "talk/p2p/client/sessionmanager.h"

#include <memory>

#include "talk/base/common.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/sessionclient.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/jid.h"

namespace cricket {

SessionManager::SessionManager(PortAllocator* allocator, talk_base::Thread* worker_thread)
    : allocator_(allocator),
      signaling_thread_(talk_base::Thread::Current()),
      worker_thread_(worker_thread ? worker_thread : talk_base::Thread::Current()),
      timeout_(50) {}

SessionManager::~SessionManager() {
  ASSERT(session_map_.empty());
  SignalDestroyed();
}

void SessionManager::AddClient(const std::string& content_type, SessionClient* client) {
  ASSERT(client_map_.find(content_type) == client_map_.end());
  client_map_[content_type] = client;
}

void SessionManager::RemoveClient(const std::string& content_type) {
  ClientMap::iterator iter = client_map_.find(content_type);
  ASSERT(iter != client_map_.end());
  if (iter != client_map_.end())
    client_map_.erase(iter);
}

SessionClient* SessionManager::GetClient(const std::string& content_type) {
  ClientMap::iterator iter = client_map_.find(content_type);
  return (iter != client_map_.end()) ? iter->second : nullptr;
}

Session* SessionManager::CreateSession(const std::string& local_name,
                                       const std::string& content_type) {
  // A drawn id that a live session already holds is drawn again.
  std::string id;
  do {
    id = std::to_string(talk_base::CreateRandomId());
  } while (session_map_.count(id));
  return CreateSession(local_name, local_name, id, content_type, false);
}

Session* SessionManager::CreateSession(const std::string& local_name,
                                       const std::string& initiator_name,
                                       const std::string& sid, const std::string& content_type,
                                       bool received_initiate) {
  SessionClient* client = GetClient(content_type);
  ASSERT(client != NULL);
  ASSERT(session_map_.find(sid) == session_map_.end());

  Session* session = new Session(this, local_name, initiator_name, sid, content_type, client);
  session_map_[session->id()] = session;
  session->SignalRequestSignaling.connect(this, &SessionManager::OnRequestSignaling);
  session->SignalOutgoingMessage.connect(this, &SessionManager::OnOutgoingMessage);
  session->SignalErrorMessage.connect(this, &SessionManager::OnErrorMessage);
  SignalSessionCreate(session, received_initiate);
  session->client()->OnSessionCreate(session, received_initiate);
  return session;
}

void SessionManager::DestroySession(Session* session) {
  if (!session)
    return;
  SessionMap::iterator iter = session_map_.find(session->id());
  if (iter == session_map_.end() || iter->second != session)
    return;
  SignalSessionDestroy(session);
  session->client()->OnSessionDestroy(session);
  session_map_.erase(iter);
  delete session;
}

Session* SessionManager::GetSession(const std::string& sid) {
  SessionMap::iterator iter = session_map_.find(sid);
  return (iter != session_map_.end()) ? iter->second : nullptr;
}

void SessionManager::TerminateAll() {
  std::vector<Session*> sessions;
  for (SessionMap::iterator iter = session_map_.begin(); iter != session_map_.end(); ++iter)
    sessions.push_back(iter->second);
  for (Session* session : sessions)
    session->Terminate();
}

bool SessionManager::IsSessionMessage(const buzz::XmlElement* stanza) {
  return cricket::IsSessionMessage(stanza);
}

Session* SessionManager::FindSession(const std::string& sid, const std::string& remote_name) {
  SessionMap::iterator iter = session_map_.find(sid);
  if (iter == session_map_.end())
    return nullptr;
  Session* session = iter->second;
  if (buzz::Jid(remote_name) != buzz::Jid(session->remote_name()))
    return nullptr;
  return session;
}

void SessionManager::OnIncomingMessage(const buzz::XmlElement* stanza) {
  SessionMessage msg;
  ParseError error;
  if (!ParseSessionMessage(stanza, &msg, &error)) {
    SendErrorMessage(stanza, buzz::QN_STANZA_BAD_REQUEST, "modify", error.text, nullptr);
    return;
  }

  Session* session = FindSession(msg.session_id, msg.from);
  if (session) {
    session->OnIncomingMessage(msg);
    return;
  }
  if (msg.action_type != ACTION_TYPE_INITIATE) {
    SendErrorMessage(stanza, buzz::QN_STANZA_BAD_REQUEST, "modify", "unknown session",
                     nullptr);
    return;
  }
  // One session per id: another party's live session keeps its id.
  if (session_map_.count(msg.session_id)) {
    SendErrorMessage(stanza, buzz::QN_STANZA_BAD_REQUEST, "modify", "session id in use",
                     nullptr);
    return;
  }

  std::string content_type;
  if (!ParseContentType(msg.protocol, msg.action_element, &content_type, &error)) {
    SendErrorMessage(stanza, buzz::QN_STANZA_BAD_REQUEST, "modify", error.text, nullptr);
    return;
  }
  if (!GetClient(content_type)) {
    SendErrorMessage(stanza, buzz::QN_STANZA_BAD_REQUEST, "modify",
                     "unknown content type: " + content_type, nullptr);
    return;
  }

  session = CreateSession(msg.to, msg.initiator, msg.session_id, content_type, true);
  session->OnIncomingMessage(msg);
  // A refused initiate leaves a session that no later message can reach:
  // its error reply is out, so it goes now.
  if (session_map_.count(msg.session_id) && session_map_[msg.session_id] == session &&
      session->state() == BaseSession::STATE_INIT) {
    DestroySession(session);
  }
}

void SessionManager::OnIncomingResponse(const buzz::XmlElement* orig_stanza,
                                        const buzz::XmlElement* response_stanza) {
  if (!orig_stanza || !response_stanza)
    return;
  SessionMessage msg;
  ParseError error;
  if (!ParseSessionMessage(orig_stanza, &msg, &error)) {
    LOG(LS_WARNING) << "Error parsing incoming response: " << error.text << ":"
                    << static_cast<const void*>(orig_stanza);
    return;
  }
  Session* session = FindSession(msg.session_id, msg.to);
  if (session)
    session->OnIncomingResponse(orig_stanza, response_stanza, msg);
}

void SessionManager::OnFailedSend(const buzz::XmlElement* orig_stanza,
                                  const buzz::XmlElement* error_stanza) {
  SessionMessage msg;
  ParseError error;
  if (!ParseSessionMessage(orig_stanza, &msg, &error))
    return;
  Session* session = FindSession(msg.session_id, msg.to);
  if (!session)
    return;
  std::unique_ptr<buzz::XmlElement> synthetic;
  if (!error_stanza && msg.action_type == ACTION_TYPE_INFO) {
    // An info message (a keep-alive) that drew no answer says only that
    // the signalling path was slow: a network gone for a while holds the
    // stanza, or its answer, in a socket buffer longer than the send task
    // waits. Ending the session for it would end sessions whose own stream
    // outlives the outage. A gone peer draws an error answer only once the
    // server has noticed that its connection is gone: at once when its
    // process ended, but only after the server's own time-out when its
    // computer or network vanished without a word. Until then such a
    // session is bounded by its stream: pseudo-TCP gives up with
    // ECONNABORTED when a segment's 15th send goes unanswered (the time-out
    // doubling up to 60 s: some 8 to 12 minutes) or a zero-window probe
    // meets 15 s of silence, and that close ends the session; a stream with
    // nothing to send notices nothing. A controlled remote-control side ends
    // its session itself once its viewer's keep-alives and bytes have
    // stopped for 25 s (looked at every 5 s, so within 30 s), as long as its
    // sign-in connection keeps up. While that connection falls behind, the
    // keep-alives may only be late and the silence is not counted; the
    // session then ends by its transport, session_timeout() (50 s) after the
    // channel stops being writable, which its connection does some 5 s after
    // its pings stop being answered (about 55 s after the viewer went), or
    // by the viewer watch within 30 s of the connection's last lag,
    // whichever comes first.
    LOG(LS_WARNING) << "Session info drew no answer; the session stands";
    return;
  }
  if (!error_stanza) {
    synthetic.reset(CreateErrorMessage(orig_stanza, buzz::QN_STANZA_ITEM_NOT_FOUND, "cancel",
                                       "Recipient did not respond", nullptr));
    error_stanza = synthetic.get();
  }
  session->OnFailedSend(orig_stanza, error_stanza);
}

void SessionManager::OnSignalingReady() {
  for (SessionMap::iterator iter = session_map_.begin(); iter != session_map_.end(); ++iter)
    iter->second->OnSignalingReady();
}

buzz::XmlElement* SessionManager::CreateErrorMessage(const buzz::XmlElement* stanza,
                                                     const buzz::QName& name,
                                                     const std::string& type,
                                                     const std::string& text,
                                                     const buzz::XmlElement* extra_info) {
  buzz::XmlElement* iq = new buzz::XmlElement(buzz::QN_IQ);
  iq->SetAttr(buzz::QN_TO, stanza->Attr(buzz::QN_FROM));
  iq->SetAttr(buzz::QN_ID, stanza->Attr(buzz::QN_ID));
  iq->SetAttr(buzz::QN_TYPE, "error");

  CopyXmlChildren(stanza, iq);

  buzz::XmlElement* error = new buzz::XmlElement(buzz::QN_ERROR);
  error->SetAttr(buzz::QN_TYPE, type);
  iq->AddElement(error);

  // If the error name is not in the standard namespace, it goes after an
  // undefined-condition element in that namespace.
  if (name.Namespace() != buzz::NS_STANZA)
    error->AddElement(new buzz::XmlElement(buzz::QN_STANZA_UNDEFINED_CONDITION));
  error->AddElement(new buzz::XmlElement(name));

  if (extra_info)
    error->AddElement(new buzz::XmlElement(*extra_info));

  if (!text.empty()) {
    buzz::XmlElement* text_elem = new buzz::XmlElement(buzz::QN_STANZA_TEXT);
    text_elem->SetAttr(buzz::QN_XML_LANG, "en");
    text_elem->SetBodyText(text);
    error->AddElement(text_elem);
  }
  return iq;
}

void SessionManager::SendErrorMessage(const buzz::XmlElement* stanza, const buzz::QName& name,
                                      const std::string& type, const std::string& text,
                                      const buzz::XmlElement* extra_info) {
  std::unique_ptr<buzz::XmlElement> msg(CreateErrorMessage(stanza, name, type, text, extra_info));
  SignalOutgoingMessage(this, msg.get());
}

void SessionManager::OnRequestSignaling(Session* /*session*/) {
  SignalRequestSignaling();
}

void SessionManager::OnOutgoingMessage(Session* /*session*/, const buzz::XmlElement* stanza) {
  SignalOutgoingMessage(this, stanza);
}

void SessionManager::OnErrorMessage(BaseSession* /*session*/, const buzz::XmlElement* stanza,
                                    const buzz::QName& name, const std::string& type,
                                    const std::string& text,
                                    const buzz::XmlElement* extra_info) {
  SendErrorMessage(stanza, name, type, text, extra_info);
}

}  // namespace cricket
