#pragma once
// The serving side of the stream proxy: lets another client of the service
// reach a TCP endpoint of this computer (an IPv4 address and port, by
// default on 127.0.0.1) through a tunnel.
//
// StreamProxy is an IQ handler in g_rkIQFilter ("rk:streamproxy" queries
// are answered, bare requests swallowed) and the first router the hub asks
// about every incoming tunnel. A peer whose query carried this client's own
// code (checked by the hub, through the throttle every door shares) is
// answered "authorized" and entered in the stream proxy's
// AuthorizedJidGate; a `streamproxy` tunnel is accepted only from a JID the
// gate still holds, and only when its description names a whole id, a
// dotted IPv4 address and a port from 1 to 65535. Each accepted tunnel is
// one StreamProxyItem, a serving session pipe that joins the tunnel to a TCP
// connection to that address. A peer holds at most kMaxItemsPerPeer tunnels
// and all peers together kMaxItems; further tunnels are declined.
//
// Ownership: the stream proxy owns its items; an item owns its tunnel
// stream. Items are deleted by a message posted to the thread recorded by
// InitStreamProxy, never inside their own notifications.
//
// Threads: login thread only (filter, tunnel routing, pipe events, posted
// deletions). The list lock guards the item list; no code holding it calls
// into an item.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/authorizedjidgate.h"
#include "rkcore/src/rkcore/jni/src/autolock.h"
#include "rkcore/src/rkcore/jni/src/p2p/basesessionpipe.h"
#include "rkcore/src/rkcore/jni/src/p2p/ownedtunnelstream.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/jid.h"

class PeerWorkHub;
namespace cricket {
class TunnelSessionClient;
}

class StreamProxyItem : private OwnedTunnelStream, public BaseSessionPipe {
 public:
  // Takes over the stream; the session stays the tunnel's.
  StreamProxyItem(talk_base::Thread* thread, const std::string& jid,
                  unsigned int task_id, cricket::Session* session,
                  talk_base::StreamInterface* stream);
  ~StreamProxyItem() override;

  void SetExtendSrv(const char* ip, int port);
  unsigned int TaskID() const { return m_nTaskID; }
  const std::string& Jid() const { return m_strJid; }
  const std::string& ExtendIp() const { return m_strExtendIp; }
  int ExtendPort() const { return m_nExtendPort; }
  bool ConnectToExtendSrv();

  sigslot::signal1<StreamProxyItem*> SignalDestroy;
  sigslot::signal1<StreamProxyItem*> SignalSessionAccept;
  sigslot::signal1<StreamProxyItem*> SignalSessionEstablished;
  sigslot::signal1<StreamProxyItem*> SignalSessionTerminate;

 protected:
  void OnDestroy() override {}
  void OnSessionAccetp() override { SignalSessionAccept(this); }
  void OnSessionEstabish() override { SignalSessionEstablished(this); }
  void OnSessionTerminate() override { SignalSessionTerminate(this); }
  void OnPeerViewerConnected() override { ConnectToExtendSrv(); }

 private:
  std::string m_strJid;
  unsigned int m_nTaskID;
  std::string m_strExtendIp;
  int m_nExtendPort;
};

class StreamProxy : public sigslot::has_slots<>,
                    public talk_base::MessageHandler,
                    public tamo::lockable,
                    public IIQFilter {
 public:
  enum eResponse {
    E_RESPONSE_UNAUTHORIZED = -2,
    E_RESPONSE_REFUSED = -1,
    E_RESPONSE_ACCEPT = 0,
    E_RESPONSE_AUTHORIZED = 1,
  };
  enum { MSG_DELETE_PROXY_ITEM = 0 };
  static constexpr size_t kMaxItemsPerPeer = 8;
  static constexpr size_t kMaxItems = 64;

  struct StreamProxyItemData : public talk_base::MessageData {
    explicit StreamProxyItemData(StreamProxyItem* item) : item(item) {}
    StreamProxyItem* item;  // not owned
  };

  explicit StreamProxy(PeerWorkHub* hub);
  ~StreamProxy() override;
  StreamProxy(const StreamProxy&) = delete;
  StreamProxy& operator=(const StreamProxy&) = delete;

  int InitStreamProxy();
  void UninitStreamProxy();
  bool Filter(const buzz::XmlElement* stanza) override;
  // 1 when the description is the stream proxy's (accepted or declined),
  // 0 to let the hub route it on.
  int OnIncomingTunnel(cricket::TunnelSessionClient* client, buzz::Jid jid,
                       std::string description, cricket::Session* session);
  void OnNewStreamAccept(unsigned int task_id, const buzz::Jid& initiator,
                         talk_base::StreamInterface* stream,
                         cricket::Session* session, const char* ip, int port);
  void OnNewQuery(const std::string& id, const std::string& from,
                  const std::string& key, const std::string& ip, int port);
  int OnReqeustResponse(const std::string& id, const std::string& from,
                        eResponse code);
  int ResponseRKIQ(const char* id, const char* to, const char* type,
                   const char* name, const char* ns,
                   const std::map<std::string, std::string>& attributes,
                   const std::map<std::string, std::string>& children);
  bool ItemExists(StreamProxyItem* item);
  // The caller holds the list lock.
  StreamProxyItem* FindItemByTaskID(unsigned int task_id);
  void ClearItems();

  // The peers answered "authorized" in this sign-in.
  AuthorizedJidGate& Gate() { return m_gate; }
  size_t ItemCount();

  void OnMessage(talk_base::Message* msg) override;

 private:
  void OnItemDestroy(StreamProxyItem* item);
  void OnItemSessionTerminate(StreamProxyItem* item);
  void OnItemSessionEstabish(StreamProxyItem*) {}
  // Whether the list has room for one more tunnel of jid; list lock held.
  bool HasRoomLocked(const std::string& jid) const;

  PeerWorkHub* m_lpHub;          // not owned
  talk_base::Thread* m_lpThread;  // not owned; null until InitStreamProxy
  std::vector<StreamProxyItem*> m_items;  // owned
  AuthorizedJidGate m_gate;
};
