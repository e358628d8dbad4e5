#pragma once
// The requesting side of the stream proxy. Given a peer client's full JID,
// an access key and an endpoint on the peer's side (extend info, JSON
// {"ip": ..., "port": ...}), an item asks the peer's stream proxy with a
// "rk:streamproxy" query, opens a tunnel whose description names the
// endpoint, and listens on 127.0.0.1; each local connection to that port is
// carried through the tunnel to the endpoint (the session pipe does the
// listening and the byte work). Every step reaches the application as an
// event code through OnStreamProxyClientEvent (g_lpFuncOnStreamProxyCallback).
//
// Ownership: the manager owns its items; an item owns its tunnel stream.
// Items are removed by a message posted to the thread recorded by
// StartProxyClient, never inside their own notifications.
//
// Threads: login thread only. The list lock guards the item list where the
// hub reads it; no code holding it calls into an item.

#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/autolock.h"
#include "rkcore/src/rkcore/jni/src/p2p/p2psessionpipe.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"
#include "rkcore/src/rkcore/jni/streamproxy/streamproxy.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"

class PeerWorkHub;
namespace buzz {
class XmppIqTask;
class XmppIqTaskManager;
}  // namespace buzz

// Hands one event to g_lpFuncOnStreamProxyCallback when it is set.
void OnStreamProxyClientEvent(const char* jid, unsigned int task_id, int code,
                              void* data);

class StreamProxyClientItem : private OwnedTunnelStream, public P2PSessionPipe {
 public:
  StreamProxyClientItem(unsigned int task_id,
                        buzz::XmppIqTaskManager* manager);
  ~StreamProxyClientItem() override;

  // Stores the request and sends the query; 0.
  int InitProxyClientItem(const char* jid, const char* key, const char* info);
  // The extend info's "ip" (false: the text has none).
  bool GetIP(std::string& ip);
  // The extend info's "port", or -1.
  int Port();
  std::string GetSessionDescription();
  unsigned int TaskID() const { return m_nTaskID; }
  const char* Token() const { return m_strToken.c_str(); }
  const std::string& Ret() const { return m_strRet; }
  // Binds the pipe to the opened tunnel and takes over its stream.
  int BindTunnel(talk_base::StreamInterface* stream, cricket::Session* session);
  int Disconnect();
  // "terminate" with "0" and "0" ends the current local connection; -1.
  int SessionPipeOperate(unsigned int task_id, const char* operation,
                         const char* param0, const char* param1);

  void OnRequestComplete(buzz::XmppIqTask* task);
  void OnRequestTimeout(buzz::XmppIqTask* task);

  sigslot::signal1<StreamProxyClientItem*> SignalInnerReady;
  sigslot::signal1<StreamProxyClientItem*> SignalViewerEstablished;
  sigslot::signal1<StreamProxyClientItem*> SignalViewerDisconnected;
  sigslot::signal2<StreamProxyClientItem*, int> SignalClientItemState;
  sigslot::signal1<StreamProxyClientItem*> SignalClientItemDestroy;
  sigslot::signal1<StreamProxyClientItem*> SignalRequestAccept;
  sigslot::signal1<StreamProxyClientItem*> SignalRequestAuthorized;
  sigslot::signal1<StreamProxyClientItem*> SignalRequestUnauthorized;
  sigslot::signal1<StreamProxyClientItem*> SignalRequestTimeout;
  sigslot::signal1<StreamProxyClientItem*> SignalRequestRefused;

 protected:
  void OnInnerServerReady() override { SignalInnerReady(this); }
  void OnInnerViewerEstabished() override { SignalViewerEstablished(this); }
  void OnInnerViewerDisconnected() override { SignalViewerDisconnected(this); }
  void OnStateNotify(int state) override;

 private:
  buzz::XmppIqTaskManager* m_lpIqTaskManager;  // not owned
  std::string m_strExtendInfo;
  unsigned int m_nTaskID;
  std::string m_strKey;
  std::string m_strToken;
  std::string m_strRet;
};

class StreamProxyClient : public sigslot::has_slots<>,
                          public talk_base::MessageHandler,
                          public tamo::lockable,
                          public IIQFilter {
 public:
  enum { MSG_DELETE_CLIENT_ITEM = 0 };
  struct PtrData : public talk_base::MessageData {
    explicit PtrData(StreamProxyClientItem* item) : item(item) {}
    StreamProxyClientItem* item;  // not owned
  };

  explicit StreamProxyClient(PeerWorkHub* hub);
  ~StreamProxyClient() override;
  StreamProxyClient(const StreamProxyClient&) = delete;
  StreamProxyClient& operator=(const StreamProxyClient&) = delete;

  void StartProxyClient();
  void SetIqTaskManager(buzz::XmppIqTaskManager* manager) {
    m_lpIqTaskManager = manager;
  }
  // -1 in every case: the outcome reaches the application as events.
  int NewProxyItem(unsigned int task_id, const char* jid, const char* key,
                   const char* info);
  // 0; the first item of the task is removed (none: nothing).
  int DeleteProxyItem(unsigned int task_id);
  // 0 when the item was listed (its deletion is posted), else -1.
  int PostDeleteProxyItem(StreamProxyClientItem* item);
  // Claims nothing: answers reach the items through the IQ framework.
  bool Filter(const buzz::XmlElement*) override { return false; }
  bool FindSessionIdByTaskId(unsigned int task_id, std::string& sid);
  // Deletes every item (each reports event 5), those whose deletion is
  // posted and has not run yet included. On the thread of StartProxyClient.
  void ClearInstance();
  size_t ItemCount();
  // The first item of the task, or null.
  StreamProxyClientItem* FindItem(unsigned int task_id);

  void OnDataPortReady(StreamProxyClientItem* item, int port);
  void OnDataChannelEstabished(StreamProxyClientItem* item);

  void OnMessage(talk_base::Message* msg) override;

 private:
  void OnRequestAccept(StreamProxyClientItem* item);
  void OnRequestAuthorized(StreamProxyClientItem* item);
  void OnRequestUnauthorized(StreamProxyClientItem* item);
  void OnRequestTimeout(StreamProxyClientItem* item);
  void OnRequestRefused(StreamProxyClientItem* item);
  void OnInnerReady(StreamProxyClientItem* item);
  void OnViewerEstabished(StreamProxyClientItem* item);
  void OnViewerDisconnected(StreamProxyClientItem* item);
  void OnProxyClientItemState(StreamProxyClientItem* item, int state);
  void OnProxyClientItemDestroy(StreamProxyClientItem* item);
  void OpenTunnel(StreamProxyClientItem* item);
  void Event(StreamProxyClientItem* item, int code, void* data);

  talk_base::Thread* m_lpThread;  // not owned
  std::vector<StreamProxyClientItem*> m_items;  // owned
  PeerWorkHub* m_lpHub;                         // not owned
  buzz::XmppIqTaskManager* m_lpIqTaskManager;   // not owned
};
