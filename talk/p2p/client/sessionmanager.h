#pragma once

#include <map>
#include <string>

#include "talk/base/sigslot.h"
#include "talk/p2p/client/session.h"
#include "talk/xmllite/qname.h"

namespace buzz {
class XmlElement;
}

namespace talk_base {
class Thread;
}

namespace cricket {

class PortAllocator;
class SessionClient;

// The registry and switchboard of the signalling sessions of one sign-in:
// session clients by content type, live sessions (owned) by id. Turns every
// incoming session stanza into a call on its session or an error reply, and
// hands every stanza to send to SignalOutgoingMessage. No input or output of
// its own. Signalling thread (the thread that constructs it) only; must not
// be destroyed while sessions remain.
class SessionManager : public sigslot::has_slots<> {
 public:
  // With a null worker thread the constructing thread is both.
  SessionManager(PortAllocator* allocator, talk_base::Thread* worker_thread = nullptr);
  ~SessionManager() override;

  PortAllocator* port_allocator() const { return allocator_; }
  talk_base::Thread* worker_thread() const { return worker_thread_; }
  talk_base::Thread* signaling_thread() const { return signaling_thread_; }
  // Seconds a session lets its transport stay unwritable.
  int session_timeout() const { return timeout_; }
  void set_session_timeout(int timeout) { timeout_ = timeout; }

  void AddClient(const std::string& content_type, SessionClient* client);
  void RemoveClient(const std::string& content_type);
  SessionClient* GetClient(const std::string& content_type);

  // A session initiated here, under a fresh random id that no live session
  // holds.
  Session* CreateSession(const std::string& local_name, const std::string& content_type);
  Session* CreateSession(const std::string& local_name, const std::string& initiator_name,
                         const std::string& sid, const std::string& content_type,
                         bool received_initiate);
  // Deletes the session; nothing for null or a session not in the map.
  void DestroySession(Session* session);
  Session* GetSession(const std::string& sid);
  // Terminates every live session; each leaves the map later by itself.
  void TerminateAll();

  bool IsSessionMessage(const buzz::XmlElement* stanza);
  void OnIncomingMessage(const buzz::XmlElement* stanza);
  void OnIncomingResponse(const buzz::XmlElement* orig_stanza,
                          const buzz::XmlElement* response_stanza);
  // A null error stanza: the addressee did not answer in time.
  void OnFailedSend(const buzz::XmlElement* orig_stanza, const buzz::XmlElement* error_stanza);
  // Every session may send its signalling now.
  void OnSignalingReady();

  // An error reply to `stanza` (the caller owns it).
  buzz::XmlElement* CreateErrorMessage(const buzz::XmlElement* stanza, const buzz::QName& name,
                                       const std::string& type, const std::string& text,
                                       const buzz::XmlElement* extra_info);
  void SendErrorMessage(const buzz::XmlElement* stanza, const buzz::QName& name,
                        const std::string& type, const std::string& text,
                        const buzz::XmlElement* extra_info);

  sigslot::signal2<Session*, bool> SignalSessionCreate;
  sigslot::signal1<Session*> SignalSessionDestroy;
  // The stanza is valid during the signal only.
  sigslot::signal2<SessionManager*, const buzz::XmlElement*> SignalOutgoingMessage;
  sigslot::signal0<> SignalRequestSignaling;
  sigslot::signal0<> SignalDestroyed;

 private:
  typedef std::map<std::string, Session*> SessionMap;
  typedef std::map<std::string, SessionClient*> ClientMap;

  // The session of `sid` whose peer is `remote_name` (compared as JIDs).
  Session* FindSession(const std::string& sid, const std::string& remote_name);
  void OnRequestSignaling(Session* session);
  void OnOutgoingMessage(Session* session, const buzz::XmlElement* stanza);
  void OnErrorMessage(BaseSession* session, const buzz::XmlElement* stanza,
                      const buzz::QName& name, const std::string& type,
                      const std::string& text, const buzz::XmlElement* extra_info);

  PortAllocator* allocator_;
  talk_base::Thread* signaling_thread_;
  talk_base::Thread* worker_thread_;
  int timeout_;
  SessionMap session_map_;
  ClientMap client_map_;

  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;
};

}  // namespace cricket
