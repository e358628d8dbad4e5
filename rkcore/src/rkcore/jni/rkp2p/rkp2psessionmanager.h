#pragma once

// The signalling half of the product's own peer sessions: claims every
// incoming "rks:p2p" IQ, creates a session and its tunnel for an incoming
// request, keeps every live tunnel by its session id, raises one signal per
// session event, and deletes finished tunnels through a message to its own
// thread. Its life also brackets the UDT library.
//
// The client core registers the manager's Filter in the IQ filter chain and
// gives it the stanza sender; that wiring is the hub's, not this library's.
//
// Threads: the login thread (the thread that constructed it), except
// OnSessionTunnelRelease, which only raises its signal and posts.
//
// Ownership: the hub holds the manager; the manager owns its tunnels.

#include <map>
#include <mutex>
#include <string>

#include "rkcore/src/rkcore/jni/rkp2p/rkp2psession.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessiontunnel.h"
#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/sigslot.h"

namespace talk_base {
class Thread;
}

namespace RKP2P {

struct DeleteTSData : public talk_base::MessageData {
  explicit DeleteTSData(const std::string& s) : sid(s) {}
  std::string sid;
};

class RKP2PSessionManager : public sigslot::has_slots<>,
                            public talk_base::MessageHandler {
 public:
  enum { MSG_DESTROY_SESSION_TUNNEL = 0 };
  // Requests from one peer that wait for an answer; more are refused.
  static constexpr size_t kMaxPendingPerPeer = 4;
  // The reject reason of a refused request.
  static const char kRefusedReason[];

  explicit RKP2PSessionManager(StanzaSender sender = StanzaSender());
  // Deletes the tunnels still held.
  ~RKP2PSessionManager() override;

  // True for every iq with an rks:p2p query holding a session.
  bool Filter(const buzz::XmlElement* stanza);

  // A session this side starts; the request goes out with the session's
  // SendQuery.
  RKP2PSessionTunnel* CreateSessionTunnel(const std::string& jid,
                                          const std::string& body);
  // 0, or -1 for an unknown sid.
  int AcceptSession(const std::string& sid);
  int TerminateSession(const std::string& sid, const std::string& reason);
  void DestroySessionTunnel(const std::string& sid);
  RKP2PSessionTunnel* FindSessionTunnel(const std::string& sid);
  size_t TunnelCount() const { return m_mapSessionTunnels.size(); }

  void OnSessionTunnelRequest(RKP2PSessionTunnel* tunnel,
                              const buzz::XmlElement* element);
  void OnSessionTunnelAccept(RKP2PSessionTunnel* tunnel,
                             const buzz::XmlElement* element);
  void OnSessionTunnelReject(RKP2PSessionTunnel* tunnel,
                             const buzz::XmlElement* element);
  void OnSessionTunnelTerminate(RKP2PSessionTunnel* tunnel,
                                const buzz::XmlElement* element);
  void OnSessionTunnelRelease(RKP2PSessionTunnel* tunnel);

  void OnMessage(talk_base::Message* msg) override;

  sigslot::signal2<RKP2PSessionTunnel*, const buzz::XmlElement*>
      SignalSessionTunnelAccept;
  sigslot::signal2<RKP2PSessionTunnel*, const buzz::XmlElement*>
      SignalSessionTunnelRequest;
  sigslot::signal2<RKP2PSessionTunnel*, const buzz::XmlElement*>
      SignalSessionTunnelTerminate;
  sigslot::signal2<RKP2PSessionTunnel*, const buzz::XmlElement*>
      SignalSessionTunnelReject;
  sigslot::signal1<RKP2PSessionTunnel*> SignalSessionTunnelRelease;

 private:
  RKP2PSessionTunnel* AddTunnel(const std::string& jid, const std::string& sid,
                                const std::string& body);
  size_t PendingFrom(const std::string& jid) const;
  void PostDestroy(RKP2PSessionTunnel* tunnel);

  UDTLibrary udt_;
  std::mutex lock_;
  std::map<std::string, RKP2PSessionTunnel*> m_mapSessionTunnels;
  talk_base::Thread* thread_;
  StanzaSender sender_;
};

}  // namespace RKP2P
